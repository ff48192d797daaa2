#pragma once
// Which members of a struct of operations or inputs are left empty: an empty std::function, a null
// pointer, a weak pointer to nothing, an optional without a value, an empty container. A caller names
// every member (the count is checked against the struct's at compile time, so a member added later
// must be named too).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferrovel::testsupport {

namespace emptyfields_detail {

// Stands for any member in a brace initializer; only ever used unevaluated.
struct AnyMember {
    template <class T>
    operator T&() const&&;
};

template <class T, std::size_t... I>
constexpr bool bracesTake(std::index_sequence<I...>) {
    return requires { T{(void(I), AnyMember{})...}; };
}

template <class T, std::size_t N = 0>
constexpr std::size_t countMembers() {
    if constexpr (N > 64 || !bracesTake<T>(std::make_index_sequence<N + 1>{}))
        return N;
    else
        return countMembers<T, N + 1>();
}

template <class T>
concept HasIsNull = requires(const T& value) { value.isNull(); };
template <class T>
concept HasExpired = requires(const T& value) {
    { value.expired() } -> std::convertible_to<bool>;
};
template <class T>
concept HasEmpty = requires(const T& value) {
    { value.empty() } -> std::convertible_to<bool>;
};

template <class T>
bool isEmpty(const T& value) {
    if constexpr (std::is_pointer_v<T>)
        return value == nullptr;
    else if constexpr (HasIsNull<T>)
        return value.isNull();
    else if constexpr (HasExpired<T>)
        return value.expired();  // std::weak_ptr
    else if constexpr (HasEmpty<T>)
        return value.empty();
    else if constexpr (std::is_constructible_v<bool, const T&> && !std::is_arithmetic_v<T> &&
                       !std::is_enum_v<T>)
        return !static_cast<bool>(value);  // std::function, smart pointers, optional
    else
        return false;  // a plain value (a flag, a number, a struct) is never empty
}

}  // namespace emptyfields_detail

// How many members an aggregate has.
template <class T>
constexpr std::size_t aggregateMemberCount() {
    static_assert(std::is_aggregate_v<T>);
    return emptyfields_detail::countMembers<T>();
}

template <class T, class M>
struct NamedMember {
    const char* name;
    M T::*member;
};
template <class T, class M>
NamedMember<T, M> namedMember(const char* name, M T::*member) {
    return {name, member};
}

// The names of the members of `object` that are empty, in the order given.
template <class T, class... M>
std::vector<std::string> emptyMembers(const T& object, NamedMember<T, M>... members) {
    static_assert(sizeof...(M) == aggregateMemberCount<T>(), "name every member of the struct");
    std::vector<std::string> empty;
    (
        [&] {
            if (emptyfields_detail::isEmpty(object.*(members.member)))
                empty.emplace_back(members.name);
        }(),
        ...);
    return empty;
}

}  // namespace ferrovel::testsupport

// A member of Type named as it is spelled.
#define FERROVEL_MEMBER(Type, name) ::ferrovel::testsupport::namedMember<Type>(#name, &Type::name)

/*
 * Holds a whole drive in memory: nodes by ID, each folder with a map from name key to child and a
 * sorted list of visible names, plus handles, cursors and locks in tables of their own. An
 * operation takes the mutex, checks that the store is online, resolves names and nodes, tests the
 * limits and only then changes anything, so a refusal leaves the tree as it was. usedBytes_ has to
 * follow each change of content or extended attributes. Symbolic links occupy their name in a
 * folder but are kept out of listings and lookups.
 */
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveMountKit/Store/DriveName.h"

namespace ferrovel {
namespace {

using Kind = DriveStoreError::Kind;

// Serves both as the open end of a lock range and as the value at which the node and handle
// counters stop issuing IDs.
constexpr uint64_t maxPosition = std::numeric_limits<uint64_t>::max();
constexpr uint64_t positionBound = uint64_t{1} << 63;  // offsets, ends and sizes stay below it
// Charged for each attribute on top of its name and value: a 3-byte name with a 10-byte value
// costs 64 + 3 + 10 = 77 bytes of the budget.
constexpr uint64_t extendedAttributeOverhead = 64;

[[noreturn]] void fail(Kind kind) {
    throw DriveStoreError(kind);
}

// The key an entry or attribute name is stored under: its NFC form. Text that is not UTF-8 names
// nothing a peer or the kernel could spell again, so it is refused as an invalid name.
std::string nameKey(std::string_view name) {
    // ASCII text is already in NFC, so the common case skips the conversion.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(name);
    }
    // "e" followed by U+0301 and the single scalar U+00E9 give the same key, so the two spellings
    // cannot name two entries in one folder.
    auto key = UnicodeText::nfc(name);
    if (!key)
        fail(Kind::invalidName);
    return std::move(*key);
}

// The end of a byte range: length 0, or a sum past the 64-bit space, reaches the last position.
uint64_t rangeEnd(uint64_t offset, uint64_t length) {
    // Compares with maxPosition - length because the sum itself would wrap to a small number.
    // Offset 100 with length 50 ends at 150, the first position after the range.
    if (length == 0 || offset > maxPosition - length)
        return maxPosition;
    return offset + length;
}

}  // namespace

InMemoryDriveStore::InMemoryDriveStore(DriveFixtureSeed seed) {
    Node root;
    root.kind = DriveNodeKind::directory;
    root.linkCount = 2;
    nodes_.emplace(DriveNodeID{1}, std::move(root));
    nextNodeID_ = 2;
    if (seed == DriveFixtureSeed::compatibility)
        seedCompatibility();
    // Seeding writes content straight into the nodes without charging it, so the total is summed
    // once here. Later operations only adjust it by differences.
    for (const auto& [id, n] : nodes_)
        usedBytes_ += nodeBytes(n);
}

void InMemoryDriveStore::seedCompatibility() {
    // Creates a node under its ID without giving it a name; attach adds the name to the parent.
    // Both nodes must exist before attach, since nodes_.at throws for an unknown ID.
    auto makeNode = [this](uint64_t id, DriveNodeKind kind, uint64_t parent, int64_t share,
                           std::string content) {
        Node n;
        n.kind = kind;
        n.parent = DriveNodeID{parent};
        n.shareID = share;
        n.content.write(0, ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
        n.linkCount = kind == DriveNodeKind::directory ? 2 : 1;
        nodes_.emplace(DriveNodeID{id}, std::move(n));
    };
    auto attach = [this](uint64_t parent, std::string name, uint64_t id) {
        Node& dir = nodes_.at(DriveNodeID{parent});
        // A link enters children but not the visible names. Its name is therefore taken, so
        // creating "elsewhere.link" fails with alreadyExists, although lookup answers notFound.
        if (!nodes_.at(DriveNodeID{id}).isSymlink)
            dir.sortedVisibleNames.push_back(name);
        // The key is computed before name is moved into the child on the next line.
        const std::string key = nameKey(name);
        dir.children.emplace(key, Child{std::move(name), DriveNodeID{id}});
    };
    // The IDs are laid out by hand and must not collide: 2 to 5 are the small nodes, 6 to 10,005
    // the numbered files, then Design, notes.txt and Client Docs up to 10,008. nextNodeID_ is set
    // to 10,009 at the end.
    const uint64_t design = 10'006, clientDocs = 10'008;
    makeNode(design, DriveNodeKind::directory, 1, 1, "");
    makeNode(clientDocs, DriveNodeKind::directory, 1, 2, "");
    makeNode(2, DriveNodeKind::file, design, 1, "hello from Ferrovel\n");
    makeNode(3, DriveNodeKind::directory, design, 1, "");
    makeNode(4, DriveNodeKind::file, 3, 1, "{}\n");
    makeNode(5, DriveNodeKind::file, design, 1, "");
    // Set before attach runs, as attach decides by this flag whether the name is listed.
    nodes_.at(DriveNodeID{5}).isSymlink = true;
    makeNode(10'007, DriveNodeKind::file, clientDocs, 2, "second share\n");

    attach(1, "Client Docs", clientDocs);
    attach(1, "Design", design);
    attach(design, "hello.txt", 2);
    attach(design, "Package.fixture", 3);
    attach(3, "Contents.json", 4);
    attach(design, "elsewhere.link", 5);
    nodes_.at(DriveNodeID{design}).children.reserve(10'004);
    // The 10,000 numbered files plus hello.txt and Package.fixture; the link has no visible name.
    nodes_.at(DriveNodeID{design}).sortedVisibleNames.reserve(10'002);
    for (uint64_t index = 0; index < 10'000; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "file%05u.txt", static_cast<unsigned>(index));
        makeNode(6 + index, DriveNodeKind::file, design, 1, "");
        attach(design, name, 6 + index);
    }
    attach(clientDocs, "notes.txt", 10'007);
    // attach appends in call order, but listing and name changes use binary search and need byte
    // order, in which "Package.fixture" precedes "file00000.txt" and "hello.txt".
    for (auto& [id, n] : nodes_)
        std::sort(n.sortedVisibleNames.begin(), n.sortedVisibleNames.end());
    nextNodeID_ = 10'009;
}

// Only flips the flag. Nodes, handles, cursors and locks survive an offline spell and work again
// afterwards.
void InMemoryDriveStore::setOnline(bool online) {
    std::lock_guard guard(mutex_);
    online_ = online;
}

// MARK: common steps

void InMemoryDriveStore::checkOnline() const {
    // Reads online_ without locking, so the caller must already hold mutex_, as with the other
    // helpers here.
    if (!online_)
        fail(Kind::offline);
}

// Reports a link as missing, so a caller who knows its ID still cannot reach it. The reference
// stays good until that node is erased, even when other nodes are added.
InMemoryDriveStore::Node& InMemoryDriveStore::node(DriveNodeID id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.isSymlink)
        fail(Kind::notFound);
    return it->second;
}

InMemoryDriveStore::Node& InMemoryDriveStore::directoryNode(DriveNodeID id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end())
        fail(Kind::notFound);
    if (it->second.kind != DriveNodeKind::directory || it->second.isSymlink)
        fail(Kind::notDirectory);
    return it->second;
}

// A missing node means staleHandle here rather than notFound, because the caller named a handle
// and not a node.
InMemoryDriveStore::Node& InMemoryDriveStore::handleNode(DriveNodeID id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end())
        fail(Kind::staleHandle);
    return it->second;
}

const InMemoryDriveStore::OpenHandle& InMemoryDriveStore::handle(DriveHandleID id) const {
    auto it = handles_.find(id);
    if (it == handles_.end())
        fail(Kind::staleHandle);
    return it->second;
}

// Gives pointers into the folder's child map and into nodes_. They dangle once their element is
// erased, so callers copy what they need before erasing.
std::pair<InMemoryDriveStore::Child*, InMemoryDriveStore::Node*> InMemoryDriveStore::visibleChild(
    Node& directory, const std::string& key) {
    auto entry = directory.children.find(key);
    if (entry == directory.children.end())
        fail(Kind::notFound);
    auto child = nodes_.find(entry->second.id);
    if (child == nodes_.end() || child->second.isSymlink)
        fail(Kind::notFound);
    return {&entry->second, &child->second};
}

// Counts parent links up to the root: the root is 0, a folder directly in it 1, and the seeded
// Contents.json 3. The step limit makes a cycle or an overlong chain return nullopt instead of
// looping forever.
std::optional<int> InMemoryDriveStore::depthOf(DriveNodeID id) const {
    int steps = 0;
    for (DriveNodeID current = id; current != root();) {
        if (steps >= Limits::depth + 1)
            return std::nullopt;
        auto it = nodes_.find(current);
        if (it == nodes_.end() || !it->second.parent)
            return std::nullopt;
        current = *it->second.parent;
        ++steps;
    }
    return steps;
}

void InMemoryDriveStore::checkDepthForNewChild(DriveNodeID parent) const {
    if (parent == root())
        return;
    const auto depth = depthOf(parent);
    // The new child would lie one level below its parent, so a parent already at the limit has no
    // room for it.
    if (!depth || *depth >= Limits::depth)
        fail(Kind::invalidName);
}

// Must charge exactly what setExtendedAttribute adds and removeExtendedAttribute subtracts;
// otherwise usedBytes_ drifts and the unsigned subtraction in dropNode could wrap.
uint64_t InMemoryDriveStore::nodeBytes(const Node& n) {
    uint64_t total = n.content.size();
    for (const auto& [key, attribute] : n.extendedAttributes)
        total += extendedAttributeOverhead + attribute.name.size() + attribute.value.size();
    return total;
}

// Only tests; the caller adds to usedBytes_ itself. The first comparison keeps the subtraction
// from wrapping. With a budget of 100 and 90 used, 10 more bytes pass and 11 throw noSpace.
void InMemoryDriveStore::reserveSpace(uint64_t additional) const {
    if (additional == 0)
        return;
    if (usedBytes_ >= Limits::byteBudget || Limits::byteBudget - usedBytes_ < additional)
        fail(Kind::noSpace);
}

// Dates come from a counter shared by the whole store, one microsecond per change: the third
// change gives 0.000003. Stamps thus keep rising and do not depend on the clock.
void InMemoryDriveStore::stamp(Node& directory) {
    ++changeCounter_;
    directory.modificationDate = static_cast<double>(changeCounter_) / 1'000'000.0;
}

// Finds the place by binary search, which keeps the list sorted and free of duplicates. The list
// holds names as spelled, not their NFC keys.
void InMemoryDriveStore::insertVisibleName(Node& directory, const std::string& name) {
    auto& names = directory.sortedVisibleNames;
    auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at == names.end() || *at != name)
        names.insert(at, name);
}

void InMemoryDriveStore::eraseVisibleName(Node& directory, const std::string& name) {
    auto& names = directory.sortedVisibleNames;
    auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at != names.end() && *at == name)
        names.erase(at);
}

// The bytes are subtracted while the node still exists to be measured. Locks go with the node, but
// handles and children are left alone: callers make sure a folder is empty first, and remove
// clears the handles itself.
void InMemoryDriveStore::dropNode(DriveNodeID id) {
    if (auto it = nodes_.find(id); it != nodes_.end()) {
        usedBytes_ -= nodeBytes(it->second);
        nodes_.erase(it);
    }
    locks_.erase(id);
}

DriveNodeAttributes InMemoryDriveStore::attributesOf(const Node& n) const {
    // Filled by position, so the order must match the fields of DriveNodeAttributes.
    return DriveNodeAttributes{n.kind,  n.content.size(), n.creationDate, n.modificationDate,
                               n.flags, n.linkCount};
}

// MARK: operations

DriveCapacity InMemoryDriveStore::capacity() {
    std::lock_guard guard(mutex_);
    checkOnline();
    // Constant figures: 64 GiB in total, 32 GiB free and 1 MiB for one read or write. They do not
    // move with usedBytes_; the limit enforced on content is Limits::byteBudget.
    return DriveCapacity{68'719'476'736, 34'359'738'368, 1'000'000, 900'000, 1'048'576, 1'048'576};
}

DriveNodeAttributes InMemoryDriveStore::attributes(DriveNodeID id) {
    std::lock_guard guard(mutex_);
    checkOnline();
    return attributesOf(node(id));
}

DriveNodeAttributes InMemoryDriveStore::setAttributes(const DriveAttributeUpdate& update, DriveNodeID id) {
    std::lock_guard guard(mutex_);
    checkOnline();
    Node& n = node(id);
    // The size goes first because it is the only field that can be refused, so a failed call has
    // not changed the dates or flags.
    if (update.size) {
        if (n.kind == DriveNodeKind::directory)
            fail(Kind::isDirectory);
        if (*update.size >= positionBound)
            fail(Kind::invalidName);
        if (*update.size > n.content.size())
            reserveSpace(*update.size - n.content.size());
        // Runs before the resize because it needs the old length: with 100 bytes used, cutting a
        // file from 30 to 10 leaves 80.
        usedBytes_ = usedBytes_ - n.content.size() + *update.size;
        n.content.resize(*update.size);
    }
    if (update.creationDate)
        n.creationDate = *update.creationDate;
    if (update.modificationDate)
        n.modificationDate = *update.modificationDate;
    if (update.flags)
        n.flags = *update.flags;
    return attributesOf(n);
}

DriveDirectoryEntry InMemoryDriveStore::lookup(std::string_view name, DriveNodeID directory) {
    std::lock_guard guard(mutex_);
    checkOnline();
    DriveName::validate(name);
    const std::string key = nameKey(name);
    Node& dir = directoryNode(directory);
    auto [child, childNode] = visibleChild(dir, key);
    // The entry carries the caller's spelling, which may differ from the stored one in its normal
    // form.
    return DriveDirectoryEntry{child->id, std::string(name), attributesOf(*childNode)};
}

// Moves the cursor to the recently used end. The old list position is gone after the erase, so the
// state must take the new one.
void InMemoryDriveStore::touchCursor(CursorState& state, DriveDirectoryCursor cursor) {
    cursorRecency_.erase(state.recency);
    state.recency = cursorRecency_.insert(cursorRecency_.end(), cursor);
}

DriveDirectoryCursor InMemoryDriveStore::issueCursor(DriveNodeID directory, const std::string& lastName) {
    DriveDirectoryCursor cursor{nextCursorID_++};
    // Matters once the counter has wrapped and meets numbers still in use. At most liveCursors are
    // live, so one of liveCursors + 1 successive numbers must be free.
    for (size_t attempt = 1; cursors_.contains(cursor) && attempt < Limits::liveCursors + 1; ++attempt) {
        cursor = DriveDirectoryCursor{nextCursorID_++};
    }
    if (auto live = cursors_.find(cursor); live != cursors_.end()) {
        cursorRecency_.erase(live->second.recency);
        cursors_.erase(live);
    }
    auto recency = cursorRecency_.insert(cursorRecency_.end(), cursor);
    cursors_.emplace(cursor, CursorState{directory, lastName, recency});
    // Drops the least recently used cursors first; continuing from a dropped one fails with
    // staleCursor.
    while (cursors_.size() > Limits::liveCursors) {
        cursors_.erase(cursorRecency_.front());
        cursorRecency_.pop_front();
    }
    return cursor;
}

DriveDirectoryPage InMemoryDriveStore::enumerate(DriveNodeID directory,
                                                 std::optional<DriveDirectoryCursor> after, int64_t limit) {
    std::lock_guard guard(mutex_);
    checkOnline();
    Node& dir = directoryNode(directory);
    if (limit <= 0)
        return {};
    const auto& names = dir.sortedVisibleNames;
    size_t start = 0;
    if (after) {
        auto live = cursors_.find(*after);
        // A cursor works only in the folder it was issued for, since its name means nothing in
        // another list.
        if (live == cursors_.end() || live->second.directory != directory)
            fail(Kind::staleCursor);
        touchCursor(live->second, *after);
        const std::string& lastName = live->second.lastName;
        // The cursor remembers a name and not an index, so it survives changes between pages:
        // after "b" in a, b, c the listing goes on at c even if b has since been removed.
        start = static_cast<size_t>(std::upper_bound(names.begin(), names.end(), lastName) - names.begin());
        // A name equal to the last one under canonical equivalence is not past it.
        while (start < names.size() && UnicodeText::canonicallyEqual(names[start], lastName))
            ++start;
    }
    // limit is positive here, so the cast cannot turn a negative number into a huge count.
    const size_t end =
        std::min(names.size(), start + static_cast<size_t>(std::min(limit, Limits::entriesPerPage)));
    DriveDirectoryPage page;
    page.entries.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        auto entry = dir.children.find(nameKey(names[i]));
        if (entry == dir.children.end())
            continue;
        auto child = nodes_.find(entry->second.id);
        if (child == nodes_.end())
            continue;
        page.entries.push_back(DriveDirectoryEntry{entry->second.id, names[i], attributesOf(child->second)});
    }
    // A cursor is issued only when names remain. Five names with a limit of 2 give pages of 2, 2
    // and 1, and the last has no cursor.
    if (end < names.size())
        page.nextCursor = issueCursor(directory, names[end - 1]);
    return page;
}

DriveHandleID InMemoryDriveStore::open(DriveNodeID id, DriveOpenMode mode) {
    std::lock_guard guard(mutex_);
    checkOnline();
    const Node& n = node(id);
    if (n.kind == DriveNodeKind::directory)
        fail(Kind::isDirectory);
    // Handle numbers are not reused, so an old handle cannot come to mean another file. A handle
    // refers to the node's ID, which is why it survives a rename of the file.
    if (handles_.size() >= Limits::openHandles || nextHandleID_ == maxPosition)
        fail(Kind::tooManyHandles);
    const DriveHandleID handleID{nextHandleID_++};
    handles_.emplace(handleID, OpenHandle{id, mode});
    return handleID;
}

void InMemoryDriveStore::close(DriveHandleID id) {
    std::lock_guard guard(mutex_);
    checkOnline();
    // Closing twice gives staleHandle the second time. Locks are kept by node and owner, so
    // closing a handle does not release them.
    if (handles_.erase(id) == 0)
        fail(Kind::staleHandle);
}

uint64_t InMemoryDriveStore::checkedReadCount(const Node& n, uint64_t offset, int64_t length) const {
    if (n.kind == DriveNodeKind::directory)
        fail(Kind::isDirectory);
    if (length < 0)
        fail(Kind::invalidName);
    // This also protects the subtraction below from wrapping. For a 10-byte file, offset 7 with
    // length 100 gives 3 bytes, and offset 10 gives none.
    if (offset >= n.content.size())
        return 0;
    return std::min({static_cast<uint64_t>(length), n.content.size() - offset,
                     static_cast<uint64_t>(Limits::bytesPerRead)});
}

Bytes InMemoryDriveStore::read(DriveHandleID id, uint64_t offset, int64_t length) {
    std::lock_guard guard(mutex_);
    checkOnline();
    const Node& n = handleNode(handle(id).node);
    return n.content.copy(offset, checkedReadCount(n, offset, length));
}

std::vector<HeldBytes> InMemoryDriveStore::readHeld(DriveHandleID id, uint64_t offset, int64_t length) {
    std::lock_guard guard(mutex_);
    checkOnline();
    const Node& n = handleNode(handle(id).node);
    return n.content.lend(offset, checkedReadCount(n, offset, length));
}

int64_t InMemoryDriveStore::write(DriveHandleID id, uint64_t offset, ByteView data) {
    std::vector<std::shared_ptr<const void>> released;
    // A plain view has no holder to keep its bytes alive, hence the null; the bytes are only
    // borrowed for this call.
    return writeLocked(id, offset, HeldBytes{nullptr, data}, released);
}

int64_t InMemoryDriveStore::writeHeld(DriveHandleID id, uint64_t offset, const HeldBytes& data) {
    // Declared before the lock: the pieces the write replaces are let go once it is released.
    std::vector<std::shared_ptr<const void>> released;
    return writeLocked(id, offset, data, released);
}

// Takes the mutex itself, so it must be called without it. Replaced pieces are handed out through
// released, which belongs to the caller and so outlives the guard.
int64_t InMemoryDriveStore::writeLocked(DriveHandleID id, uint64_t offset, const HeldBytes& held,
                                        std::vector<std::shared_ptr<const void>>& released) {
    const ByteView data = held.view;
    std::lock_guard guard(mutex_);
    checkOnline();
    const OpenHandle& h = handle(id);
    if (!h.mode.contains(DriveOpenMode::write()))
        fail(Kind::readOnly);
    Node& n = handleNode(h.node);
    if (n.kind == DriveNodeKind::directory)
        fail(Kind::isDirectory);
    // Rules out a wrapping sum before end is computed; a wrapped end would look small and pass the
    // bound below.
    if (offset > maxPosition - data.size())
        fail(Kind::invalidName);
    const uint64_t end = offset + data.size();
    // The end must stay below the bound too: at offset 2^63 - 1 an empty write passes, but one
    // byte would end at 2^63 and is refused.
    if (offset >= positionBound || end >= positionBound)
        fail(Kind::invalidName);
    // Growth includes the gap before the data: writing 3 bytes at offset 10 of a 5-byte file ends
    // at 13 and charges 8. An overwrite inside the file charges nothing.
    if (end > n.content.size()) {
        reserveSpace(end - n.content.size());
        usedBytes_ += end - n.content.size();
        // An empty write past the end extends the file too; any other grows the content itself,
        // writing what it adds once (a held one keeps held pieces only where it overwrites).
        if (data.empty())
            n.content.resize(end);
    }
    n.content.write(offset, held, released);
    n.modificationDate = 0;
    return static_cast<int64_t>(data.size());
}

DriveDirectoryEntry InMemoryDriveStore::create(std::string_view name, DriveNodeID directory,
                                               DriveNodeKind kind) {
    std::lock_guard guard(mutex_);
    checkOnline();
    DriveName::validate(name);
    const std::string key = nameKey(name);
    Node& parent = directoryNode(directory);
    // Looks in children rather than the visible names, so the name of a hidden link also counts as
    // taken.
    if (parent.children.contains(key))
        fail(Kind::alreadyExists);
    checkDepthForNewChild(directory);
    if (nodes_.size() >= Limits::nodes || nextNodeID_ == maxPosition)
        fail(Kind::noSpace);

    const DriveNodeID id{nextNodeID_++};
    Node child;
    child.kind = kind;
    child.parent = directory;
    // Every new node inherits its folder's share, which rename later compares to keep moves within
    // one share.
    child.shareID = parent.shareID;
    child.linkCount = kind == DriveNodeKind::directory ? 2 : 1;
    // Taken now because child is moved into the map on the next line.
    const DriveNodeAttributes attributes = attributesOf(child);
    nodes_.emplace(id, std::move(child));  // references into the map survive a rehash
    parent.children.emplace(key, Child{std::string(name), id});
    insertVisibleName(parent, std::string(name));
    stamp(parent);
    return DriveDirectoryEntry{id, std::string(name), attributes};
}

DriveDirectoryEntry InMemoryDriveStore::createFile(std::string_view name, DriveNodeID directory) {
    return create(name, directory, DriveNodeKind::file);
}

DriveDirectoryEntry InMemoryDriveStore::createDirectory(std::string_view name, DriveNodeID directory) {
    return create(name, directory, DriveNodeKind::directory);
}

void InMemoryDriveStore::remove(std::string_view name, DriveNodeID directory) {
    std::lock_guard guard(mutex_);
    checkOnline();
    DriveName::validate(name);
    const std::string key = nameKey(name);
    Node& dir = directoryNode(directory);
    auto [child, childNode] = visibleChild(dir, key);
    // children includes hidden links, so a folder that lists as empty can still be refused.
    if (childNode->kind == DriveNodeKind::directory && !childNode->children.empty()) {
        fail(Kind::directoryNotEmpty);
    }
    // ID and name are copied out because child points into the map element that the erase below
    // destroys.
    const DriveNodeID id = child->id;
    const std::string storedName = child->name;
    dir.children.erase(key);
    eraseVisibleName(dir, storedName);
    stamp(dir);
    dropNode(id);
    // Removes the open handles on the node, which frees their places under the handle limit and
    // makes later use of them stale.
    std::erase_if(handles_, [id](const auto& h) { return h.second.node == id; });
}

void InMemoryDriveStore::rename(DriveNodeID sourceDirectory, std::string_view sourceName,
                                DriveNodeID destinationDirectory, std::string_view destinationName) {
    std::lock_guard guard(mutex_);
    checkOnline();
    DriveName::validate(sourceName);
    DriveName::validate(destinationName);
    const std::string sourceKey = nameKey(sourceName);
    const std::string destinationKey = nameKey(destinationName);
    Node& source = directoryNode(sourceDirectory);
    Node& destination = directoryNode(destinationDirectory);
    auto [entry, moving] = visibleChild(source, sourceKey);
    const DriveNodeID movingID = entry->id;
    // Shares behave like separate volumes: a move between them is refused, as rename is across
    // devices.
    if (source.shareID != destination.shareID)
        fail(Kind::crossDevice);

    if (moving->kind == DriveNodeKind::directory) {
        // Not into itself or its own subtree; a broken chain above the destination counts as one.
        DriveNodeID current = destinationDirectory;
        // Climbs from the destination to the root. Meeting the moved folder on the way means it
        // would end up inside itself, and the step limit ends the climb if the parent links form a
        // cycle.
        for (int steps = 0;; ++steps) {
            if (current == movingID || steps > Limits::depth)
                fail(Kind::invalidName);
            if (current == root())
                break;
            auto it = nodes_.find(current);
            if (it == nodes_.end() || !it->second.parent)
                fail(Kind::invalidName);
            current = *it->second.parent;
        }
        const auto destinationDepth = depthOf(destinationDirectory);
        if (!destinationDepth)
            fail(Kind::invalidName);
        // The subtree's height, level by level; more visits than nodes means a cycle.
        int height = 0;
        // The moved folder itself is the first visit. In a sound tree each node is reached once,
        // so the count cannot exceed the number of nodes.
        size_t visited = 1;
        std::vector<DriveNodeID> level{movingID};
        while (true) {
            std::vector<DriveNodeID> next;
            for (DriveNodeID id : level) {
                auto it = nodes_.find(id);
                if (it == nodes_.end())
                    continue;
                for (const auto& [key, c] : it->second.children)
                    next.push_back(c.id);
            }
            if (next.empty())
                break;
            visited += next.size();
            if (visited > nodes_.size())
                fail(Kind::invalidName);
            ++height;
            level = std::move(next);
        }
        // The deepest node lands at the destination's depth, plus one for the folder, plus its
        // height: a folder of height 2 moved into depth 3 reaches 6.
        if (*destinationDepth + 1 + height > Limits::depth)
            fail(Kind::invalidName);
    } else {
        checkDepthForNewChild(destinationDirectory);
    }

    std::optional<DriveNodeID> replaced;
    std::string replacedName;
    if (auto existing = destination.children.find(destinationKey); existing != destination.children.end()) {
        // The new name has the same key as the old one in the same folder. Nothing changes, so
        // even a spelling that differs only in its normal form is not stored.
        if (existing->second.id == movingID)
            return;
        auto target = nodes_.find(existing->second.id);
        if (target == nodes_.end())
            fail(Kind::notFound);
        // A file may replace a file and a folder an empty folder. Mixed kinds are refused, and a
        // folder with children is refused whatever is being moved.
        if (target->second.kind == DriveNodeKind::directory) {
            if (!target->second.children.empty())
                fail(Kind::directoryNotEmpty);
            if (moving->kind != DriveNodeKind::directory)
                fail(Kind::isDirectory);
        } else if (moving->kind == DriveNodeKind::directory) {
            fail(Kind::notDirectory);
        }
        replaced = existing->second.id;
        replacedName = existing->second.name;
    }

    // The name is copied because entry dangles after the erase on the next line.
    const std::string storedSourceName = entry->name;
    source.children.erase(sourceKey);
    eraseVisibleName(source, storedSourceName);
    stamp(source);
    if (replaced) {
        // The old entry must go first, because emplace does not overwrite an existing key.
        // Dropping the replaced node leaves moving valid, since it is a different element.
        destination.children.erase(destinationKey);
        eraseVisibleName(destination, replacedName);
        dropNode(*replaced);  // handles on it turn stale on their next use
    }
    destination.children.emplace(destinationKey, Child{std::string(destinationName), movingID});
    insertVisibleName(destination, std::string(destinationName));
    moving->parent = destinationDirectory;
    // Within one folder the stamp above already covers the change.
    if (sourceDirectory != destinationDirectory)
        stamp(destination);
}

// MARK: extended attributes

namespace {

// Looser than the rule for entry names: "/", "." and ".." are allowed in attribute names.
void checkAttributeName(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        name.size() > InMemoryDriveStore::Limits::extendedAttributeNameBytes) {
        fail(Kind::invalidName);
    }
}

}  // namespace

std::vector<std::string> InMemoryDriveStore::listExtendedAttributes(DriveNodeID id) {
    std::lock_guard guard(mutex_);
    checkOnline();
    const Node& n = node(id);
    std::vector<std::string> names;
    names.reserve(n.extendedAttributes.size());
    // Returns the names as they were first set, not the NFC keys they are stored under.
    for (const auto& [key, attribute] : n.extendedAttributes)
        names.push_back(attribute.name);
    return names;
}

Bytes InMemoryDriveStore::extendedAttribute(std::string_view name, DriveNodeID id) {
    std::lock_guard guard(mutex_);
    checkOnline();
    checkAttributeName(name);
    const std::string key = nameKey(name);
    const Node& n = node(id);
    auto it = n.extendedAttributes.find(key);
    if (it == n.extendedAttributes.end())
        fail(Kind::notFound);
    return it->second.value;
}

void InMemoryDriveStore::setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID id) {
    std::lock_guard guard(mutex_);
    checkOnline();
    checkAttributeName(name);
    const std::string key = nameKey(name);
    Node& n = node(id);
    if (data.size() > Limits::extendedAttributeValueBytes)
        fail(Kind::noSpace);
    // Replacing a value keeps the first spelling of the name and its charge, so only the
    // difference in value size is counted. Going from 10 to 25 bytes needs 15 more.
    if (auto it = n.extendedAttributes.find(key); it != n.extendedAttributes.end()) {
        if (data.size() > it->second.value.size())
            reserveSpace(data.size() - it->second.value.size());
        usedBytes_ = usedBytes_ - it->second.value.size() + data.size();
        it->second.value.assign(data.begin(), data.end());
        return;
    }
    // Applies to new names only; a node at the limit can still have its existing values replaced.
    if (n.extendedAttributes.size() >= Limits::extendedAttributesPerNode)
        fail(Kind::noSpace);
    reserveSpace(extendedAttributeOverhead + name.size() + data.size());
    usedBytes_ += extendedAttributeOverhead + name.size() + data.size();
    n.extendedAttributes.emplace(key, ExtendedAttribute{std::string(name), Bytes(data.begin(), data.end())});
}

void InMemoryDriveStore::removeExtendedAttribute(std::string_view name, DriveNodeID id) {
    std::lock_guard guard(mutex_);
    checkOnline();
    checkAttributeName(name);
    const std::string key = nameKey(name);
    Node& n = node(id);
    auto it = n.extendedAttributes.find(key);
    if (it == n.extendedAttributes.end())
        fail(Kind::notFound);
    // Subtracted before the erase, while the stored name and value can still be measured.
    usedBytes_ -= extendedAttributeOverhead + it->second.name.size() + it->second.value.size();
    n.extendedAttributes.erase(it);
}

// MARK: locks

void InMemoryDriveStore::lock(DriveHandleID id, DriveLockOwner owner, uint64_t offset, uint64_t length,
                              bool exclusive) {
    std::lock_guard guard(mutex_);
    checkOnline();
    const DriveNodeID nodeID = handle(id).node;
    // A handle whose node has gone is stale: locks on a dead node would only eat the store's budget.
    if (!nodes_.contains(nodeID))
        fail(Kind::staleHandle);
    const uint64_t end = rangeEnd(offset, length);
    auto held = locks_.find(nodeID);
    if (held != locks_.end()) {
        for (const LockEntry& e : held->second) {
            // An owner never conflicts with itself, whatever the ranges or modes.
            if (e.owner == owner)
                continue;
            // Ends are exclusive, so neighbours do not overlap: 0 to 10 and 10 to 20 can both be
            // exclusive. Overlapping locks coexist only if both are shared.
            const bool overlap = offset < rangeEnd(e.offset, e.length) && e.offset < end;
            if (overlap && (exclusive || e.exclusive))
                fail(Kind::lockConflict);
        }
    }
    // The same lock again is already held: a second entry would only count against the limits, and
    // the unlock of the range drops every entry of it alike.
    if (held != locks_.end()) {
        for (const LockEntry& e : held->second) {
            if (e.owner == owner && e.offset == offset && e.length == length && e.exclusive == exclusive)
                return;
        }
    }
    // Counted afresh over all nodes on each new lock, so there is no running total to keep in step
    // with unlock and dropNode.
    size_t total = 0;
    for (const auto& [n, entries] : locks_)
        total += entries.size();
    if ((held != locks_.end() && held->second.size() >= Limits::locksPerNode) ||
        total >= Limits::locksInStore) {
        fail(Kind::lockConflict);
    }
    locks_[nodeID].push_back(LockEntry{owner, offset, length, exclusive});
}

void InMemoryDriveStore::unlock(DriveHandleID id, DriveLockOwner owner, uint64_t offset, uint64_t length) {
    std::lock_guard guard(mutex_);
    checkOnline();
    const DriveNodeID nodeID = handle(id).node;
    if (!nodes_.contains(nodeID))
        fail(Kind::staleHandle);
    auto held = locks_.find(nodeID);
    if (held == locks_.end())
        return;
    // The mode is not compared, so shared and exclusive entries of the range go together. Ranges
    // are not split: after locking 0 to 100, unlocking 0 to 50 removes nothing and raises no
    // error.
    std::erase_if(held->second, [&](const LockEntry& e) {
        return e.owner == owner && e.offset == offset && e.length == length;
    });
    // Leaves no empty list behind for a node without locks.
    if (held->second.empty())
        locks_.erase(held);
}

}  // namespace ferrovel

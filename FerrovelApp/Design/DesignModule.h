#pragma once

#include <memory>

class QQmlEngine;

namespace ferrovel {

class Appearance;
class ConfirmationWindowPresenter;
namespace platform {
class DefaultsStore;
class DispatchQueue;
}  // namespace platform

// Makes the shared look (the QML module Ferrovel.Design and the views' module) available to QML
// engines. The composition root calls install once per engine it creates.
namespace DesignModule {

// Registers the compiled-in modules' types; safe to call more than once.
void registerTypes();
// Registers the types, adds the compiled-in modules to the engine's import path and hands it the
// application's appearance, which must outlive the engine.
void install(QQmlEngine& engine, Appearance& appearance);
// The appearance install() gave the engine, or null.
Appearance* installedAppearance(const QQmlEngine& engine);
// Hands the engine the defaults store its setting bindings read and write; it must outlive the engine.
void installDefaults(QQmlEngine& engine, platform::DefaultsStore& defaults);
platform::DefaultsStore* installedDefaults(const QQmlEngine& engine);
// Hands the engine the application's presenter of floating confirmations and the main queue its
// confirmation hosts hand them over on; the presenter must outlive the engine.
void installConfirmations(QQmlEngine& engine, ConfirmationWindowPresenter& presenter,
                          std::shared_ptr<platform::DispatchQueue> mainQueue);
struct InstalledConfirmations {
    ConfirmationWindowPresenter* presenter = nullptr;
    std::shared_ptr<platform::DispatchQueue> mainQueue;
};
InstalledConfirmations installedConfirmations(const QQmlEngine& engine);

}  // namespace DesignModule

}  // namespace ferrovel

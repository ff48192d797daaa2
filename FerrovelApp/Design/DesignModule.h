#pragma once

class QQmlEngine;

namespace ferrovel {

class Appearance;
namespace platform {
class DefaultsStore;
}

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

}  // namespace DesignModule

}  // namespace ferrovel

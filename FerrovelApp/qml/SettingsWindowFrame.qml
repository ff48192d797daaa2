import QtQuick
import QtQuick.Window
import Ferrovel.Design

// The Settings window: an ordinary decorated window of 820 by 560 points (at least 720 by 480) whose
// content fills it. Its attachment and closing go to `presenter`; the content is given `pairing`.
Window {
    id: frame

    property Component content
    // Answers attached(window) and willClose(); may be null.
    property QtObject presenter: null
    // The central app model, handed to a content view that has a `pairing`.
    property QtObject pairing: null
    // The About pane's rules, handed to a content view that has an `about`.
    property QtObject about: null

    title: qsTr("Settings")
    width: 820
    height: 560
    minimumWidth: 720
    minimumHeight: 480
    color: Brand.card

    // The frame may join its window before the presenter is set: whichever comes second reports it.
    onPresenterChanged: {
        if (frame.presenter && chrome.attachedWindow)
            frame.presenter.attached(chrome.attachedWindow);
    }

    ChromelessWindow {
        id: chrome
        showsMinimizeZoom: true
        onAttached: function(window) {
            if (frame.presenter)
                frame.presenter.attached(window);
        }
        onWillClose: {
            if (frame.presenter)
                frame.presenter.willClose();
        }
    }

    Loader {
        id: contentLoader
        objectName: "settingsContent"
        anchors.fill: parent
        sourceComponent: frame.content
        // Escape, unless something inside answers it first (a menu, a sheet), closes the window.
        focus: true
        Keys.onEscapePressed: frame.close()
    }
    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: frame.close()
    }

    Binding {
        target: contentLoader.item
        property: "pairing"
        value: frame.pairing
        when: contentLoader.item !== null && contentLoader.item.hasOwnProperty("pairing")
    }
    Binding {
        target: contentLoader.item
        property: "about"
        value: frame.about
        when: contentLoader.item !== null && contentLoader.item.hasOwnProperty("about")
    }
}

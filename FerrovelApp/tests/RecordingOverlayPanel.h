// A stand-in for an overlay panel that records what its controller tells it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/EdgeOverlays/OverlayPanel.h"

namespace ferrovel {

struct OverlayPanelLog {
    std::vector<Rect> frames;
    QVariantMap properties;           // the latest value of each
    std::vector<std::string> events;  // "front", "out", "level L over Ms", "ripple N"
    bool visible = false;
    int outs = 0;
};

class RecordingOverlayPanel final : public OverlayPanel {
public:
    explicit RecordingOverlayPanel(std::shared_ptr<OverlayPanelLog> log) : log_(std::move(log)) {}
    void setFrame(const Rect& frame) override { log_->frames.push_back(frame); }
    void setViewProperties(const QVariantMap& properties) override {
        for (auto it = properties.begin(); it != properties.end(); ++it)
            log_->properties[it.key()] = it.value();
        if (properties.contains("level"))
            log_->events.push_back("level " + properties.value("level").toString().toStdString() + " over " +
                                   properties.value("fadeMillis").toString().toStdString());
        if (properties.contains("ripple"))
            log_->events.push_back("ripple " + properties.value("ripple").toString().toStdString());
    }
    void orderFront() override {
        log_->visible = true;
        log_->events.push_back("front");
    }
    void orderOut() override {
        log_->visible = false;
        ++log_->outs;
        log_->events.push_back("out");
    }
    bool isVisible() const override { return log_->visible; }

private:
    std::shared_ptr<OverlayPanelLog> log_;
};

// Makes recording panels that share one log, counting how many were made.
struct RecordingOverlayPanels {
    std::shared_ptr<OverlayPanelLog> log = std::make_shared<OverlayPanelLog>();
    int made = 0;
    OverlayPanelMaker maker() {
        return [this]() -> std::unique_ptr<OverlayPanel> {
            ++made;
            return std::make_unique<RecordingOverlayPanel>(log);
        };
    }
};

}  // namespace ferrovel

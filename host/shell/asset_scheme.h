#pragma once
// Serves the packed front end under the app's own origin.

#include <QWebEngineUrlSchemeHandler>

#include "core/desktop/packed_assets.h"

namespace corvane {

// Must run before the application object exists.
void register_app_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

  public:
    AssetSchemeHandler(PackedTable table, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    PackedTable table_;
};

}  // namespace corvane

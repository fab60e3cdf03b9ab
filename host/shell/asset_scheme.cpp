/*
 * Serves the page's requests for the app's scheme out of a packed table. The scheme is registered
 * first; the handler then turns a request into a path, looks it up and replies with a buffer, or
 * fails the job.
 */
#include "shell/asset_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/app_origin.h"

namespace corvane {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(PackedTable table, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (!is_app_origin(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    Result<ServedAsset> served = serve_asset(table_, std::string_view(path.data(), path.size()));
    if (!served.ok()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job reads the body after this method returns, so the buffer is on the heap and is
    // deleted with the job.
    auto* body = new QBuffer(job);
    body->setData(QByteArray::fromStdString(served.value().body));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served.value().content_type), body);
}

}  // namespace corvane

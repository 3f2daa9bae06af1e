/*
 * Reads the feed address from the settings at each check, then parses the JSON in the reply's
 * finished handler. It compares the feed's version with the application's and reports the result
 * in a modal box; nothing is kept between checks.
 */
#include "Updater.hpp"

#include "Logging.hpp"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QUrl>
#include <QVersionNumber>

namespace {

void tell(const QString& text) {
  QMessageBox box(QMessageBox::Information, QStringLiteral("Orvane"), text);
  box.setTextFormat(Qt::PlainText);  // the feed's text is shown, never interpreted
  box.exec();
}

}  // namespace

Updater::Updater(QObject* parent) : QObject(parent), network_(new QNetworkAccessManager(this)) {}

void Updater::checkForUpdates() {
  const QUrl feed(QSettings().value(QStringLiteral("updateFeedURL")).toString());
  // With no usable address the user is told at once and no request is made.
  if (!feed.isValid() || feed.isEmpty()) {
    tell(QStringLiteral("No update feed is configured."));
    return;
  }
  QNetworkReply* reply = network_->get(QNetworkRequest(feed));
  connect(reply, &QNetworkReply::finished, this, [reply] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      qCWarning(lcUi, "Update check failed: %s", qUtf8Printable(reply->errorString()));
      tell(QStringLiteral("Could not check for updates: %1").arg(reply->errorString()));
      return;
    }
    // Only the first 1 MiB (1 << 20 bytes) is parsed. A body that is not a JSON object gives an
    // empty object, so "version" is missing and the null-version branch reports it.
    const QJsonObject release = QJsonDocument::fromJson(reply->read(1 << 20)).object();
    const QVersionNumber latest = QVersionNumber::fromString(release.value(QStringLiteral("version")).toString());
    const QVersionNumber current = QVersionNumber::fromString(QCoreApplication::applicationVersion());
    if (latest.isNull()) {
      tell(QStringLiteral("Could not check for updates: the release feed has no version."));
    } else if (latest > current) {
      tell(QStringLiteral("Orvane %1 is available (you have %2).\n%3")
               .arg(latest.toString(), current.toString(), release.value(QStringLiteral("url")).toString()));
    } else {
      tell(QStringLiteral("Orvane %1 is up to date.").arg(current.toString()));
    }
  });
}

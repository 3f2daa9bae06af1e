// "Check for Updates..." against a release feed served from this test.
#include "Updater.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// A local HTTP server answers every request with the current `feed`. Each check's outcome is read
// from the message box that Updater shows.
class TestUpdater : public QObject {
  Q_OBJECT

  QTemporaryDir config;
  QTcpServer server;
  QByteArray feed;
  QStringList shown;

  // Closes every message box as it appears, keeping its text.
  void watchMessages() {
    // The timer belongs to the test object, so it keeps polling every 10 ms for the whole run.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown << box->text();
        box->accept();
      }
    });
    timer->start(10);
  }
  // Clears `shown` so earlier messages don't count, stores the feed URL in settings, and returns
  // the first message shown, or "(nothing shown)" after 5 s.
  QString check(const QString& feedUrl) {
    shown.clear();
    QSettings().setValue("updateFeedURL", feedUrl);
    Updater updater;
    updater.checkForUpdates();
    if (!QTest::qWaitFor([this] { return !shown.isEmpty(); }, 5000)) return "(nothing shown)";
    return shown.first();
  }

 private slots:
  void initTestCase() {
    // The settings written by check() land in the temporary directory, under the organization and
    // application names set below.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QCoreApplication::setOrganizationName("Orvane");
    QCoreApplication::setApplicationName("Orvane");
    QCoreApplication::setApplicationVersion("1.2.0");
    // Loopback only, on a port chosen by the system.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* s = server.nextPendingConnection();
      connect(s, &QTcpSocket::readyRead, s, [this, s] {
        // The request is read and ignored: every request gets the same feed, and the connection is
        // closed after it.
        s->readAll();
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(feed.size()) + "\r\n\r\n" + feed);
        s->disconnectFromHost();
      });
    });
    watchMessages();
  }

  void answers_data() {
    QTest::addColumn<QByteArray>("release");
    QTest::addColumn<QString>("message");
    // 1.10.0 against 1.2.0 must count as newer, so versions compare by number and not as text. The
    // URL is expected back unchanged, <b> included.
    QTest::newRow("newer") << QByteArray("{\"version\": \"1.10.0\", \"url\": \"https://example.org/orvane <b>\"}")
                           << "Orvane 1.10.0 is available (you have 1.2.0).\nhttps://example.org/orvane <b>";
    QTest::newRow("same") << QByteArray("{\"version\": \"1.2.0\"}") << "Orvane 1.2.0 is up to date.";
    QTest::newRow("older") << QByteArray("{\"version\": \"1.1.9\"}") << "Orvane 1.2.0 is up to date.";
    QTest::newRow("no version") << QByteArray("<html>not a feed</html>")
                                << "Could not check for updates: the release feed has no version.";
  }
  void answers() {
    QFETCH(QByteArray, release);
    QFETCH(QString, message);
    feed = release;
    QCOMPARE(check(QString("http://127.0.0.1:%1/feed.json").arg(server.serverPort())), message);
  }

  void noFeedConfigured() { QCOMPARE(check(QString()), QString("No update feed is configured.")); }

  void unreachableFeed() {
    // A port is bound and then released, so nothing listens on it and the check cannot connect.
    // Only the message's prefix is checked.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    QVERIFY(check(QString("http://127.0.0.1:%1/feed.json").arg(port)).startsWith("Could not check for updates: "));
  }
};

QTEST_MAIN(TestUpdater)
#include "test_updater.moc"

#pragma once
// A stand-in for the engine's setup command, for the download window's tests.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A setup child of the test's own: "quibbit" in a folder of its own, which
// notes where and how it was started, prints each line the test writes into
// its control pipe, and exits with the status of an "exit N" line.
class StandInSetup {
 public:
  StandInSetup() {
    const QString script = dir.filePath("quibbit");
    QFile f(script);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n"
            "echo \"$PWD $*\" >> started\n"
            "while IFS= read -r line; do\n"
            "  case \"$line\" in\n"
            "    \"exit \"*) exit ${line#exit } ;;\n"
            "    *) printf '%s\\n' \"$line\" ;;\n"
            "  esac\n"
            "done < control\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ::mkfifo(QFile::encodeName(dir.filePath("control")).constData(), 0600);
  }
  ~StandInSetup() {
    if (fd >= 0) ::close(fd);
  }
  QString path() const { return dir.filePath("quibbit"); }
  QStringList starts() const {
    QFile f(dir.filePath("started"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                       : QStringList();
  }
  // Waits for the child to open its control pipe, then sends it `text`.
  bool say(const QByteArray& text) {
    QElapsedTimer clock;
    clock.start();
    while (fd < 0 && clock.elapsed() < 20000) {
      fd = ::open(QFile::encodeName(dir.filePath("control")).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) QTest::qWait(10);
    }
    return fd >= 0 && ::write(fd, text.constData(), text.size()) == text.size();
  }

  QTemporaryDir dir;
  int fd = -1;
};

#pragma once
#include <QString>

#include <expected>

// Launch at login through an XDG autostart entry, orvane.desktop in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart by default).
namespace LoginItem {

QString entryPath();
bool isEnabled();
// Writes (or refreshes) the entry for the running executable.
std::expected<void, QString> registerItem();
std::expected<void, QString> unregisterItem();

// A path as one argument of the entry's Exec key (quoted and escaped by the
// desktop entry rules when it needs it).
QString execArgument(const QString& path);

}  // namespace LoginItem

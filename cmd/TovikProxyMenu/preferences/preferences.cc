#include "cmd/TovikProxyMenu/preferences/preferences.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace tovik::menu {
namespace {

// One store per call: QSettings objects are cheap, and separate ones may be used from any thread.
QSettings Store() {
  return QSettings(QString::fromUtf8(kApplicationId.data(), kApplicationId.size()));
}

QString EncodedKey(std::string_view key) {
  return QString::fromLatin1(
      QByteArray(key.data(), static_cast<qsizetype>(key.size())).toPercentEncoding());
}

}  // namespace

std::optional<std::string> ReadPreference(std::string_view key) {
  const QVariant value = Store().value(EncodedKey(key));
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

void WritePreference(std::string_view key, std::string_view value) {
  QSettings store = Store();
  store.setValue(EncodedKey(key), QString::fromUtf8(value.data(), value.size()));
  store.sync();
}

}  // namespace tovik::menu

// The phone configuration as the computer saves it: one strict HTTPS download of the profile
// (no cache, no redirect followed, status 200, at most 64 KiB, the two section markers present),
// and the private file it is written to, replaced in one step. GUI thread only.
#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::menu {

inline constexpr std::size_t kProfileLimit = 65'536;
inline constexpr std::chrono::milliseconds kProfileTimeLimit{20'000};
inline constexpr std::string_view kProfileTempPrefix = ".tovik-phone-";

// How profile downloads are made; the application makes one at start.
struct ProfileConfiguration {
  // The roots a download's server must chain to; the system's own when empty.
  QList<QSslCertificate> trusted_roots;
  // The longest wait for more data, and the whole transfer's time.
  std::chrono::milliseconds time_limit = kProfileTimeLimit;
};

// Valid UTF-8 text holding both "[Proxy]" and "[Rule]" (case-sensitive, anywhere).
bool IsPhoneProfile(std::string_view body);

// One download, started at once. `completion` is called once, from the event loop after the
// transfer has ended, with the accepted profile or nothing.
class PhoneProfileDownload : public QObject {
  Q_OBJECT

 public:
  using Completion = std::function<void(std::optional<std::string> profile)>;

  PhoneProfileDownload(const QUrl& url, const ProfileConfiguration& configuration,
                       Completion completion);
  ~PhoneProfileDownload() override;
  PhoneProfileDownload(const PhoneProfileDownload&) = delete;
  PhoneProfileDownload& operator=(const PhoneProfileDownload&) = delete;

  // Ends the transfer; the completion still comes, with nothing.
  void Cancel();

 private:
  void ResponseReceived();
  void DataReceived();
  void Finished();

  Completion completion_;
  QNetworkAccessManager session_;
  QPointer<QNetworkReply> reply_;
  QTimer resource_limit_;
  std::string received_;
  bool accepted_ = false;
  bool oversized_ = false;
};

// Writes `bytes` to `destination` as a file only its owner may read and write: a new temporary
// file beside it (never following a link, never an existing file), synced, then renamed over the
// destination, so a link placed there is replaced rather than written through. No temporary file
// is left behind.
base::Status WritePrivatePhoneProfile(std::string_view bytes, const std::string& destination);

}  // namespace tovik::menu

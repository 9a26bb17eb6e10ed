// What the profile tests share: the saved file as the test reads it, and a loopback HTTPS server
// for the downloads, on the test's own event loop. Its
// certificate chains to a CA made for the test by certtool, which only the downloads under test
// are told to trust. Each path answers with the response the test registered for it.
#pragma once

#include <sys/types.h>

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <map>
#include <string>
#include <vector>

namespace tovik::menu::testing {

class ProfileServer : public QTcpServer {
 public:
  ProfileServer();

  bool Ready() const { return ready_; }
  // The trusted roots that reach this server.
  const QList<QSslCertificate>& Roots() const { return roots_; }
  std::string Url(const std::string& path) const;
  // The whole HTTP response (status line, headers, body) sent for `path`; the connection closes
  // after it.
  void Answer(const std::string& path, std::string response);
  // A 200 response with `body`, announcing its length unless `announce` is false.
  static std::string Ok(const std::string& body, bool announce = true);

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  QTemporaryDir directory_;
  bool ready_ = false;
  QList<QSslCertificate> roots_;
  QSslCertificate certificate_;
  QSslKey key_;
  std::map<std::string, std::string> answers_;
};

// A profile body of exactly `size` bytes holding both section markers.
std::string ProfileOfSize(std::size_t size);

// What a saved file holds, and its permission bits (0 when there is no file).
std::string ReadAll(const std::string& path);
mode_t Mode(const std::string& path);
// The names in `directory` that a profile write may have left behind.
std::vector<std::string> Leftovers(const QString& directory);

}  // namespace tovik::menu::testing

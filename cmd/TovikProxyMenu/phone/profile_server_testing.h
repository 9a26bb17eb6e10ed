// A loopback HTTPS server for the profile download tests, on the test's own event loop. Its
// certificate chains to a CA made for the test by certtool, which only the downloads under test
// are told to trust. Each path answers with the response the test registered for it.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <map>
#include <string>

namespace tovik::menu::testing {

class ProfileServer : public QTcpServer {
 public:
  ProfileServer();

  bool ready() const { return ready_; }
  // The trusted roots that reach this server.
  const QList<QSslCertificate>& roots() const { return roots_; }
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

}  // namespace tovik::menu::testing

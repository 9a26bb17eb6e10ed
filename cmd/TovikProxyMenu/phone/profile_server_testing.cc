#include "cmd/TovikProxyMenu/phone/profile_server_testing.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/TovikProxyMenu/phone/phone_profile.h"

namespace tovik::menu::testing {
namespace {

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

ProfileServer::ProfileServer() {
  const std::string dir = directory_.path().toStdString();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // template before certtool reads it.
  std::ofstream(dir + "/ca.cfg")
      << "cn = profile test CA\nca\ncert_signing_key\nexpiration_days = 2\n";
  std::ofstream(dir + "/server.cfg")
      << "cn = 127.0.0.1\nip_address = 127.0.0.1\ndns_name = localhost\ntls_www_server\n"
         "encryption_key\nsigning_key\nexpiration_days = 2\n";
  const std::string quiet = " >/dev/null 2>&1";
  // The order matters: each step reads files written by the earlier ones, and && stops at the
  // first failure, so ready_ is true only when all four commands succeed.
  ready_ =
      Run("certtool --generate-privkey --key-type=ecdsa --outfile " + dir + "/ca.key" + quiet) &&
      Run("certtool --generate-self-signed --load-privkey " + dir + "/ca.key --template " + dir +
          "/ca.cfg --outfile " + dir + "/ca.pem" + quiet) &&
      Run("certtool --generate-privkey --key-type=ecdsa --outfile " + dir + "/server.key" +
          quiet) &&
      Run("certtool --generate-certificate --load-privkey " + dir +
          "/server.key --load-ca-privkey " + dir + "/ca.key --load-ca-certificate " + dir +
          "/ca.pem --template " + dir + "/server.cfg --outfile " + dir + "/server.pem" + quiet);
  roots_ = QSslCertificate::fromPath(QString::fromStdString(dir + "/ca.pem"));
  const QList<QSslCertificate> chain =
      QSslCertificate::fromPath(QString::fromStdString(dir + "/server.pem"));
  QFile key_file(QString::fromStdString(dir + "/server.key"));
  if (key_file.open(QIODevice::ReadOnly)) key_ = QSslKey(&key_file, QSsl::Ec);
  // No port is given, so the system picks a free one, which Url() reads back through serverPort().
  ready_ = ready_ && !roots_.isEmpty() && !chain.isEmpty() && !key_.isNull() &&
           listen(QHostAddress::LocalHost);
  if (!chain.isEmpty()) certificate_ = chain.front();
}

std::string ProfileServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(serverPort()) + path;
}

void ProfileServer::Answer(const std::string& path, std::string response) {
  answers_[path] = std::move(response);
}

std::string ProfileServer::Ok(const std::string& body, bool announce) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
  if (announce) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

void ProfileServer::incomingConnection(qintptr descriptor) {
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    socket->deleteLater();
    return;
  }
  socket->setLocalCertificate(certificate_);
  socket->setPrivateKey(key_);
  auto request = std::make_shared<std::string>();
  // A request may arrive in several pieces, so they gather in a buffer shared with the lambda
  // until the blank line that ends the headers.
  connect(socket, &QSslSocket::readyRead, socket, [this, socket, request] {
    request->append(socket->readAll().toStdString());
    const std::size_t end = request->find("\r\n\r\n");
    if (end == std::string::npos) return;
    // For "GET /a HTTP/1.1" the first space is at 3, so start is 4, the next space is at 6, and
    // the path is the two characters "/a".
    const std::size_t start = request->find(' ') + 1;
    const std::string path = request->substr(start, request->find(' ', start) - start);
    auto it = answers_.find(path);
    const std::string response =
        it != answers_.end() ? it->second
                             : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    socket->write(response.data(), static_cast<qint64>(response.size()));
    socket->disconnectFromHost();
  });
  connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QSslSocket::errorOccurred, socket, [socket] { socket->deleteLater(); });
  socket->startServerEncryption();
}

std::string ProfileOfSize(std::size_t size) {
  std::string body = "[General]\n[Proxy]\nphone = https\n[Rule]\nFINAL,DIRECT\n";
  // Pads with '#' or cuts to the exact size; the fixed text is 52 bytes, so a smaller size loses
  // its tail.
  body.resize(size, '#');
  return body;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  // lstat reports on a symbolic link itself, not its target.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> Leftovers(const QString& directory) {
  std::vector<std::string> names;
  for (const QString& name : QDir(directory).entryList(QDir::AllEntries | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot)) {
    if (name.startsWith(QString::fromUtf8(kProfileTempPrefix))) names.push_back(name.toStdString());
  }
  return names;
}

}  // namespace tovik::menu::testing

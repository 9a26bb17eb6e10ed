/*
 * Fetches a phone profile over HTTPS and writes one to disk. The constructor starts the request;
 * ResponseReceived judges the headers, DataReceived gathers the body, and Finished turns the
 * flags, the network error and the content check into one result. Refusal, oversize, timeout and
 * Cancel all go through abort(), which makes the reply emit finished, so Finished alone schedules
 * the completion.
 */
#include "cmd/TovikProxyMenu/phone/phone_profile.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "internal/base/files.h"
#include "internal/base/format.h"

namespace tovik::menu {

bool IsPhoneProfile(std::string_view body) {
  return base::ValidUtf8(body) && body.find("[Proxy]") != std::string_view::npos &&
         body.find("[Rule]") != std::string_view::npos;
}

PhoneProfileDownload::PhoneProfileDownload(const QUrl& url,
                                           const ProfileConfiguration& configuration,
                                           Completion completion)
    : completion_(std::move(completion)) {
  // The manager is a member, so cookies and connections are not shared between downloads, and the
  // reply, its child, dies with it.
  session_.setCache(nullptr);
  QNetworkRequest request(url);
  // A 302 then arrives as an ordinary answer and fails the status test in ResponseReceived.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // This limit restarts whenever data moves, so a slow trickle could outlast it; resource_limit_
  // below bounds the total.
  request.setTransferTimeout(static_cast<int>(configuration.time_limit.count()));
  if (!configuration.trusted_roots.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the list rather than adding to it, so the system's roots no longer count for this
    // request.
    tls.setCaCertificates(configuration.trusted_roots);
    request.setSslConfiguration(tls);
  }
  reply_ = session_.get(request);
  connect(reply_, &QNetworkReply::metaDataChanged, this, &PhoneProfileDownload::ResponseReceived);
  connect(reply_, &QNetworkReply::readyRead, this, &PhoneProfileDownload::DataReceived);
  connect(reply_, &QNetworkReply::finished, this, &PhoneProfileDownload::Finished);
  resource_limit_.setSingleShot(true);
  connect(&resource_limit_, &QTimer::timeout, this, &PhoneProfileDownload::Cancel);
  resource_limit_.start(configuration.time_limit);
}

PhoneProfileDownload::~PhoneProfileDownload() {
  if (reply_ != nullptr) {
    // Must precede abort(), which would otherwise run Finished on an object being destroyed. The
    // completion is then not called.
    reply_->disconnect(this);
    reply_->abort();
  }
}

void PhoneProfileDownload::Cancel() {
  if (reply_ != nullptr) reply_->abort();
}

void PhoneProfileDownload::ResponseReceived() {
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
  // An absent length passes here, which is why DataReceived counts too.
  accepted_ = reply_->url().scheme() == QStringLiteral("https") && status.isValid() &&
              status.toInt() == 200 &&
              (!length.isValid() || length.toLongLong() <= static_cast<qint64>(kProfileLimit));
  if (!accepted_) reply_->abort();
}

void PhoneProfileDownload::DataReceived() {
  const QByteArray chunk = reply_->readAll();
  if (oversized_) return;  // already cancelled; the rest is dropped
  // Tested before appending, so received_ stays within the limit: 60,000 bytes held plus a chunk
  // of 6,000 is refused.
  if (received_.size() + static_cast<std::size_t>(chunk.size()) > kProfileLimit) {
    oversized_ = true;
    reply_->abort();
    return;
  }
  received_.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
}

void PhoneProfileDownload::Finished() {
  resource_limit_.stop();
  std::optional<std::string> result;
  if (reply_->error() == QNetworkReply::NoError && accepted_ && !oversized_ &&
      IsPhoneProfile(received_)) {
    result = std::move(received_);
  }
  // The reply is still emitting its signal, so it cannot be deleted directly. With reply_ null, a
  // later Cancel does nothing.
  reply_->deleteLater();
  reply_ = nullptr;
  // Handed over on a later turn of the event loop, so the owner may drop this object then.
  QTimer::singleShot(0, this, [this, result = std::move(result)]() mutable {
    // Moved to the stack first, because the callback may destroy this object and completion_ with
    // it.
    Completion completion = std::move(completion_);
    if (completion) completion(std::move(result));
  });
}

// The bytes are written as given; checking them with IsPhoneProfile is up to the caller.
base::Status WritePrivatePhoneProfile(std::string_view bytes, const std::string& destination) {
  return base::ReplaceFileAtomically(
      destination, bytes, {.temp_prefix = std::string(kProfileTempPrefix), .mode = 0600});
}

}  // namespace tovik::menu

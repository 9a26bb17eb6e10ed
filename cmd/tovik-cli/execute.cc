#include "cmd/tovik-cli/execute.h"

#include <unistd.h>

#include "cmd/tovik-cli/control/socket.h"
#include "cmd/tovik-cli/userview/user_view.h"
#include "internal/base/files.h"
#include "internal/clientmessage/message.h"

namespace tovik::cli {
namespace {

base::Status Fail(std::string text) { return std::unexpected(base::Error(std::move(text))); }

std::string_view Chosen(const ControlReply& reply, ReplyKey key) {
  std::string_view value;
  switch (key) {
    case ReplyKey::kStatus:
      break;
    case ReplyKey::kRoutes:
      value = reply.routes;
      break;
    case ReplyKey::kAcceleration:
      value = reply.acceleration;
      break;
    case ReplyKey::kMobile:
      value = reply.mobile;
      break;
    case ReplyKey::kSiteInfo:
      value = reply.site_info;
      break;
  }
  return value.empty() ? reply.status : value;
}

base::Status Print(const Invocation& invocation, std::string_view value) {
  std::string text;
  if (invocation.user_view) {
    auto view = UserOutput(invocation.command->word, value);
    if (!view) return std::unexpected(view.error());
    text = std::move(*view);
  } else {
    text = value;
  }
  text += '\n';
  if (auto written = base::WriteAll(STDOUT_FILENO, text); !written) {
    return std::unexpected(written.error().Wrap("write standard output"));
  }
  return {};
}

base::Status AskService(const Invocation& invocation) {
  auto connection = Dial(invocation.socket_path, kConnectLimit);
  if (!connection) return std::unexpected(connection.error().Wrap("connect to background Client"));
  auto answer = Exchange(connection->Get(), invocation.socket_path,
                         EncodeRequest(BuildRequest(invocation)), kExchangeLimit);
  if (!answer) return std::unexpected(answer.error());
  auto reply = DecodeReply(*answer);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status.empty()) return Fail("background Client returned no status");
  if (auto printed = Print(invocation, Chosen(*reply, invocation.command->printed)); !printed) {
    return printed;
  }
  if (!reply->error.empty()) return Fail(reply->error);
  return {};
}

}  // namespace

base::Status Execute(const Invocation& invocation) {
  const Command& command = *invocation.command;
  base::Status done = command.local ? command.local(invocation) : AskService(invocation);
  if (done || !invocation.user_view) return done;
  return Fail(clientmessage::ActionError(command.word, done.error().Text()));
}

}  // namespace tovik::cli

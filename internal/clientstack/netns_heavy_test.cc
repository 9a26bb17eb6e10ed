// 100 MB each way between the stack and kernel-side clients, curl among them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/clientstack/netns_fixture.h"
#include "internal/clientstack/test_peer.h"

namespace tovik::clientstack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// 100,000,000 is no multiple of the 64 KiB blocks used below: 1525 of them make 99,942,400 bytes
// and leave a last one of 57,600, so a short final block is covered too.
constexpr std::uint64_t kSize = 100'000'000;
constexpr auto kCurlTimeout = 300s;

std::string Url(std::string_view path) {
  return fmt::format("http://{}:{}/{}", AddressText(kVirtualPeer), kHTTPPort, path);
}

std::string FileHash(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  netns::Sha256 hash;
  // read() fails on the short last block, but gcount() still tells how many bytes came, so the
  // second test keeps that block in the hash. At the true end gcount() is 0 and the loop stops.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hash.Update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                          static_cast<std::size_t>(in.gcount())));
  }
  return hash.Hex();
}

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/tovik-netns-XXXXXX";
    // mkdtemp fills in the X's in place, so name has to be a writable array. When it fails, path_
    // stays empty and the destructor removes nothing.
    if (mkdtemp(name)) path_ = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<std::string> Curl(std::vector<std::string> arguments) {
  // --fail turns an HTTP error status into a non-zero exit, so RunCurl reports it instead of
  // passing on an error page as the result; --noproxy * keeps proxy variables in the environment
  // from diverting the request.
  std::vector<std::string> argv{"curl", "--silent", "--show-error", "--fail", "--noproxy", "*"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Runs curl in the namespace; its standard output, or nullopt when it failed.
std::optional<std::string> RunCurl(netns::Namespace& ns, std::vector<std::string> arguments) {
  auto result = ns.Exec(Curl(std::move(arguments)), kCurlTimeout);
  if (!result) {
    ADD_FAILURE() << result.error().Text();
    return std::nullopt;
  }
  if (!result->Success()) {
    ADD_FAILURE() << "curl: " << result->err;
    return std::nullopt;
  }
  return result->out;
}

std::string CurlDownload(netns::Namespace& ns, std::uint64_t n) {
  ScratchDir scratch;
  std::filesystem::path body = scratch.Path() / "body";
  if (!RunCurl(ns, {"--output", body.string(), Url(std::to_string(n))})) return {};
  // A body of the wrong length gives "", which equals no hash and so fails the comparison in the
  // test.
  if (std::filesystem::file_size(body) != n) return {};
  return FileHash(body);
}

std::string CurlUpload(netns::Namespace& ns, std::uint64_t n) {
  ScratchDir scratch;
  std::filesystem::path body = scratch.Path() / "body";
  {
    // The enclosing braces close the stream before curl opens the file; bytes still in its buffer
    // would otherwise be missing from the upload.
    std::ofstream out(body, std::ios::binary);
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::uint64_t done = 0; done < n; done += chunk.size()) {
      // Cuts the last chunk to what is left. The loop then advances by the reduced size, so done
      // ends exactly at n.
      chunk.resize(std::min<std::uint64_t>(chunk.size(), n - done));
      netns::FillPattern(kPatternSeed, done, chunk);
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size()));
    }
  }
  return RunCurl(ns, {"--upload-file", body.string(), Url("upload")}).value_or("");
}

struct Client {
  const char* name;
  std::string (*download)(netns::Namespace&, std::uint64_t);
  std::string (*upload)(netns::Namespace&, std::uint64_t);
};

class BulkTest : public NamespaceTestWithParam<Client> {};

TEST_P(BulkTest, HundredMegabytesEachWay) {
  Harness h(*ns_);
  asio::co_spawn(h.Io(), AcceptHttp(h.StackServer()), asio::detached);
  std::string down, up;
  h.Run([&] {
    down = GetParam().download(*ns_, kSize);
    up = GetParam().upload(*ns_, kSize);
  });
  std::string want = PatternHash(kSize);
  EXPECT_EQ(down, want);
  EXPECT_EQ(up, want);
}

INSTANTIATE_TEST_SUITE_P(Clients, BulkTest,
                         ::testing::Values(Client{"Curl", CurlDownload, CurlUpload},
                                           Client{"SmallClient",
                                                  [](netns::Namespace& ns, std::uint64_t n) {
                                                    // This client downloads from one peer address and
                                                    // uploads to the other, whereas curl uses
                                                    // kVirtualPeer both ways.
                                                    return HttpDownload(ns, kVirtualPeer, n);
                                                  },
                                                  [](netns::Namespace& ns, std::uint64_t n) {
                                                    return HttpUpload(ns, kPublicPeer, n);
                                                  }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::clientstack

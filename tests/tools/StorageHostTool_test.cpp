// test-labels: integration
// kxmp storage-host set, list and remove against a test home: what set stores, and that
// every refusal (bad name, port, timeout, unreadable or missing file) exits 2 and stores
// nothing. `check` against real servers is in tests/tools/SftpStorageHosts_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TempHome.h"
#include "tools/AdminSupport.h"

using kxmp::test::Kxmp;
using kxmp::test::PathExists;
using kxmp::test::ReadFile;
using kxmp::test::RunResult;
using kxmp::test::Summary;
using kxmp::test::WriteFile;

namespace {

class StorageHostToolTest : public kxmp::test::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    ASSERT_EQ(Kxmp({"setup"}).status, 0);
    identity_ = home_->sub("keys/id");
    knownHosts_ = home_->sub("keys/known_hosts");
    WriteFile(identity_, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
    ASSERT_EQ(::chmod(identity_.c_str(), 0600), 0);
    WriteFile(knownHosts_, "127.0.0.2,::1 ssh-ed25519 AAAA\n[127.0.0.2]:2202 ssh-ed25519 AAAA\n");
  }
  std::string Stored(const std::string& host, const std::string& value) const {
    const std::string file = home_->sub("registry/DataServer/Hosts/" + host + "/" + value);
    return PathExists(file) ? ReadFile(file) : "<missing>";
  }
  // The arguments of a set; `extra` options replace the defaults of the same name.
  std::vector<std::string> Set(const std::string& name, std::vector<std::string> extra) const {
    std::vector<std::string> defaults = {"--address", "127.0.0.2", "--identity", identity_, "--known-hosts", knownHosts_};
    for (size_t i = 0; i + 1 < defaults.size(); i += 2) {
      bool given = false;
      for (size_t j = 0; j + 1 < extra.size(); ++j) given = given || extra[j] == defaults[i];
      if (!given) extra.insert(extra.end(), {defaults[i], defaults[i + 1]});
    }
    extra.insert(extra.begin(), {"storage-host", "set", name});
    return extra;
  }
  std::string identity_;
  std::string knownHosts_;
};

TEST_F(StorageHostToolTest, SetListRemove) {
  RunResult r = Kxmp(Set("ma1", {"--port", "2202", "--user", "kx", "--io-timeout", "5", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Summary(r)["type"], "summary");
  EXPECT_EQ(Stored("ma1", "sTransport"), "sftp");
  EXPECT_EQ(Stored("ma1", "nPort"), "2202");
  EXPECT_EQ(Stored("ma1", "sUser"), "kx");
  EXPECT_EQ(Stored("ma1", "nConnectTimeoutSec"), "10");
  EXPECT_EQ(Stored("ma1", "nIoTimeoutSec"), "5");

  // A second set replaces the whole configuration: options left out go back to defaults.
  // A relative file is stored absolute, since kxmp-host runs in another folder.
  ASSERT_EQ(::chdir(home_->path().c_str()), 0);
  r = Kxmp({"storage-host", "set", "ma1", "--address", "::1", "--identity", "keys/id", "--known-hosts", knownHosts_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Stored("ma1", "nPort"), "22");
  EXPECT_EQ(Stored("ma1", "sUser"), "");
  EXPECT_EQ(Stored("ma1", "nIoTimeoutSec"), "30");
  EXPECT_EQ(Stored("ma1", "sIdentityFile"), identity_);
  ASSERT_EQ(Kxmp(Set("ma2", {})).status, 0);

  r = Kxmp({"storage-host", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json hosts = Summary(r)["hosts"];
  ASSERT_EQ(hosts.size(), 2u) << r.out;
  EXPECT_EQ(hosts[0]["name"], "ma1");
  EXPECT_EQ(hosts[0]["address"], "::1");
  EXPECT_EQ(hosts[1]["name"], "ma2");
  EXPECT_EQ(hosts[1]["port"], 22);

  // A key broken by hand is listed with the reason and fails the listing.
  WriteFile(home_->sub("registry/DataServer/Hosts/ma2/nPort"), "http");
  r = Kxmp({"storage-host", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ma2: Storage host settings DataServer/Hosts/ma2: nPort must be a whole number"),
            std::string::npos)
      << r.out;

  EXPECT_EQ(Kxmp({"storage-host", "remove", "ma2"}).status, 0);
  EXPECT_FALSE(PathExists(home_->sub("registry/DataServer/Hosts/ma2")));
  EXPECT_EQ(Kxmp({"storage-host", "remove", "ma2"}).status, 3);
  r = Kxmp({"storage-host", "check", "ma2"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("has no SFTP settings"), std::string::npos) << r.err;

  // A name no mount path of the catalog is on is most likely mistyped: stored, with a warning.
  ASSERT_EQ(Kxmp({"catalog", "add-mount-path", "--id", "1", "--host", "mb1*mb1*0*0", "--path", "/d"}).status, 0);
  r = Kxmp(Set("ma2", {}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: no mount path of the catalog is on storage host ma2 (it knows mb1)"), std::string::npos)
      << r.err;
}

TEST_F(StorageHostToolTest, RefusalsStoreNothing) {
  const std::vector<std::vector<std::string>> refused = {
      Set("ma1*ma1*0*0", {}),
      Set("../ma1", {}),
      Set("ma1", {"--port", "0"}),
      Set("ma1", {"--port", "65536"}),
      Set("ma1", {"--connect-timeout", "0"}),
      Set("ma1", {"--io-timeout", "soon"}),
      Set("ma1", {"--user", "a@b"}),
      Set("ma1", {"--address", "a b"}),
      Set("ma1", {"--identity", home_->sub("keys/missing")}),
      Set("ma1", {"--known-hosts", home_->sub("keys")}),
      {"storage-host", "set", "ma1", "--address", "127.0.0.2", "--identity", identity_},
      // What is given is checked as the SSH session would use it.
      Set("ma1", {"--address", "[::1]"}),
      Set("ma1", {"--identity", "/etc/passwd"}),
      Set("ma1", {"--identity", home_->sub("keys/id.pub")}),
      Set("ma1", {"--identity", home_->sub("keys/open")}),
      Set("ma1", {"--identity", home_->sub("keys/locked")}),
      Set("ma1", {"--known-hosts", "/etc/passwd"}),
      Set("ma1", {"--address", "127.0.0.9"}),
      Set("ma1", {"--agent"}),
  };
  WriteFile(home_->sub("keys/id.pub"), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA kxmp\n");
  WriteFile(home_->sub("keys/open"), ReadFile(identity_));
  ASSERT_EQ(::chmod(home_->sub("keys/open").c_str(), 0644), 0);
  // An OpenSSH key whose cipher is not "none": protected by a passphrase.
  WriteFile(home_->sub("keys/locked"),
            "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0\n"
            "-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_EQ(::chmod(home_->sub("keys/locked").c_str(), 0600), 0);
  for (const auto& args : refused) {
    RunResult r = Kxmp(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
    EXPECT_FALSE(PathExists(home_->sub("registry/DataServer"))) << line;
  }
  // Without a home made by setup nothing is created either.
  RunResult r = Kxmp({"storage-host", "list", "--home", home_->sub("nowhere")});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(PathExists(home_->sub("nowhere")));
}

}  // namespace

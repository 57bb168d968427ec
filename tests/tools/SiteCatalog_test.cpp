// test-labels: integration
// Two client machines (two homes) share the site's catalog in a real PostgreSQL server: one
// is set up and administered with kxmp setup --catalog and kxmp catalog, the other runs
// kxmp-host, mount requests and kxmp backup against what the first wrote. With the server
// stopped, a mount request is answered from the cache and the administrator is told the
// database cannot be reached.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "outside/catalog/CatalogLocator.h"
#include "outside/util/CZoFile.h"
#include "support/PostgresServer.h"
#include "support/Subprocess.h"
#include "support/TempHome.h"
#include "tools/AdminSupport.h"

namespace kxmp::test {
namespace {

const std::string kHost = KXMP_BINARY_DIR "/tools/host/kxmp-host";

class SiteCatalogTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    std::string why;
    bool installed = false;
    pg_ = PostgresServer::Shared(why, installed);
    if (pg_ == nullptr && !installed) GTEST_SKIP() << why;
    ASSERT_NE(pg_, nullptr) << why;
    connection_ = pg_->NewCatalog();
    adminHome_ = home_->sub("admin-machine");
    clientHome_ = home_->sub("client-machine");
  }
  void TearDown() override {
    if (host_.pid() > 0) host_.Stop(SIGTERM);
    if (pg_ != nullptr && !pg_->running()) EXPECT_TRUE(pg_->Start());
    HomeTest::TearDown();
  }

  // kxmp on one machine: its home comes with the arguments.
  RunResult On(const std::string& home, std::vector<std::string> args) {
    args.push_back("--home");
    args.push_back(home);
    return Kxmp(args);
  }
  std::string Storage(int i) const { return home_->sub("storage/ma" + std::to_string(i)); }
  // A mount request through the client's host; the error code it prints.
  std::string Mount(std::vector<std::string> extra) {
    std::vector<std::string> args = {"mount", "--subclient", "42", "--mount-point", "/mnt/kx42", "--socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Kxmp(args);
    return r.out + r.err;
  }

  PostgresServer* pg_ = nullptr;
  std::string connection_, adminHome_, clientHome_, socket_;
  ServerProcess host_;
};

TEST_F(SiteCatalogTest, OneMachineAdministersAndAnotherMountsAndBacksUp) {
  // Both machines point at the site's catalog; the first makes its schema, the second finds it.
  RunResult r = On(adminHome_, {"setup", "--catalog", connection_, "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(")\",\"state\":\"created\"},{\"path\":\"registry/Catalog/sConnection\""), std::string::npos)
      << r.out;
  r = On(clientHome_, {"setup", "--catalog", connection_, "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");  // the server's notices about existing tables are not the user's business
  EXPECT_NE(r.out.find(")\",\"state\":\"present\"},{\"path\":\"registry/Catalog/sConnection\""), std::string::npos)
      << r.out;
  for (const std::string& home : {adminHome_, clientHome_}) {
    EXPECT_FALSE(PathExists(home + "/catalog.db")) << home;
    EXPECT_EQ(ReadFile(home + "/registry/Catalog/sConnection"), connection_);
  }

  // The administrator's machine fills the catalog.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(CZoDirectory::Create(Storage(i), true).IsError(), false);
    r = On(adminHome_, {"catalog", "add-mount-path", "--id", std::to_string(100 + i), "--host",
                        "ma" + std::to_string(i) + "*ma" + std::to_string(i) + "*1*2", "--path", Storage(i)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  r = On(adminHome_, {"catalog", "add-subclient", "--id", "42", "--guid", "sc42", "--backupset-guid", "bs42"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = On(adminHome_, {"catalog", "add-subclient", "--id", "42"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  ASSERT_EQ(On(adminHome_, {"catalog", "attach", "--subclient", "42", "--mount-path", "101", "--primary"}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "attach", "--subclient", "42", "--mount-path", "102", "--alternate"}).status, 0);
  r = On(clientHome_, {"catalog", "list", "--json"});  // the client sees the same catalog
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"guid\":\"sc42\""), std::string::npos) << r.out;

  // The client machine serves mount requests and backs up from what the administrator wrote.
  WriteFile(clientHome_ + "/registry/Runtime/nCSONLINE", "1");
  socket_ = clientHome_ + "/host.sock";
  ASSERT_TRUE(host_.Start({kHost, "--home", clientHome_, "--socket", socket_}));
  ASSERT_TRUE(host_.WaitForLine("kxmp-host: serving " + socket_, 60000)) << host_.Output();
  EXPECT_NE(Mount({"--refresh"}).find("errorCode 0"), std::string::npos);
  EXPECT_EQ(ReadFile(clientHome_ + "/registry/Tessel/MAMountPoint/42/sMAMountPath"), Storage(1));
  EXPECT_EQ(ReadFile(clientHome_ + "/registry/Tessel/MAMountPoint/42/sMAMountPath_1"), Storage(2));
  const std::string log = home_->sub("db.trn");
  WriteFile(log, "log records");
  r = On(clientHome_, {"backup", "--subclient", "42", log});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(Storage(1) + "/KX_APP_DUMPS/bs42/db.trn"), "log records");

  // Without the server: the cache answers the mount request; administration says why not.
  ASSERT_TRUE(pg_->Stop());
  const std::string answer = Mount({"--refresh"});
  EXPECT_NE(answer.find("errorCode 0"), std::string::npos) << answer;
  EXPECT_NE(ReadFile(clientHome_ + "/log/kxmp-host.log").find("Failed to getSubclientMountpathList with error [113], proceed with cache"),
            std::string::npos);
  r = On(adminHome_, {"catalog", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the control server's database cannot be reached"), std::string::npos) << r.err;
}

TEST(SiteCatalogSetup, AConnectionWithAPasswordIsRefusedBeforeAnythingIsMade) {
  TempHome home;
  const std::string machine = home.sub("machine");
  RunResult r = Kxmp({"setup", "--home", machine, "--catalog", "postgresql://kxmp:secret@cs1/kxmp"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("password file"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(machine));
}

}  // namespace
}  // namespace kxmp::test

// test-labels: integration
// Two client machines (two homes) share the site's catalog in a real PostgreSQL server: one
// is set up and administered with kxmp setup --catalog and kxmp catalog, the other runs
// kxmp-host, mount requests and kxmp backup against what the first wrote. With the server
// stopped, a mount request is answered from the cache and the administrator is told the
// database cannot be reached.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>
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

// The catalog goes away while the client's cache is fresh: backups, search, restore and
// failover go on from the cache alone, and only into the cached mount paths, although the
// administrator moved the subclient meanwhile; the operator is told once. When the catalog
// is back, a refresh makes the cache follow it, and what the detached mount path holds is
// still restored.
TEST_F(SiteCatalogTest, TheCacheCarriesTheClientWhileTheCatalogIsDownAndFollowsItAfter) {
  ASSERT_EQ(On(adminHome_, {"setup", "--catalog", connection_}).status, 0);
  ASSERT_EQ(On(clientHome_, {"setup", "--catalog", connection_}).status, 0);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(CZoDirectory::Create(Storage(i), true).IsError());
    ASSERT_EQ(On(adminHome_, {"catalog", "add-mount-path", "--id", std::to_string(100 + i), "--host",
                              "ma" + std::to_string(i) + "*ma" + std::to_string(i) + "*1*2", "--path", Storage(i)})
                  .status,
              0);
  }
  ASSERT_EQ(On(adminHome_, {"catalog", "add-subclient", "--id", "42", "--guid", "sc42", "--backupset-guid", "bs42"}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "attach", "--subclient", "42", "--mount-path", "101", "--primary"}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "attach", "--subclient", "42", "--mount-path", "102", "--alternate"}).status, 0);
  ASSERT_EQ(On(clientHome_, {"cache", "refresh", "--subclient", "42", "--local"}).status, 0);
  auto backup = [&](const std::string& name) {
    const std::string source = home_->sub(name);
    WriteFile(source, "records of " + name);
    return On(clientHome_, {"backup", "--subclient", "42", source});
  };
  auto stored = [&](int storage, const std::string& name) {
    return ReadFile(Storage(storage) + "/KX_APP_DUMPS/bs42/" + name);
  };
  RunResult r = backup("first.trn");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(1, "first.trn"), "records of first.trn");

  // The administrator moves the subclient to ma3; then the catalog goes away.
  ASSERT_EQ(On(adminHome_, {"catalog", "detach", "--subclient", "42", "--mount-path", "101", "--force"}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "attach", "--subclient", "42", "--mount-path", "103", "--primary"}).status, 0);
  ASSERT_TRUE(pg_->Stop());

  r = backup("second.trn");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(1, "second.trn"), "records of second.trn");
  r = On(clientHome_, {"search", "--subclient", "42", "--all", "\\.trn$"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("second.trn"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first.trn"), std::string::npos) << r.out;
  const std::string to = home_->sub("restored");
  r = On(clientHome_, {"restore", "--subclient", "42", "^second", "--to", to});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(to + "/second.trn"), "records of second.trn");
  r = On(clientHome_, {"failover", "--subclient", "42", "--force", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(Storage(2)), std::string::npos) << r.out;
  r = backup("third.trn");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(2, "third.trn"), "records of third.trn");

  // The host's unit runs setup before it starts: on this set-up home it succeeds and says
  // what it could not check; a home not yet set up for the catalog still fails.
  r = On(clientHome_, {"setup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("not checked: the control server's database cannot be reached"), std::string::npos) << r.out;
  EXPECT_EQ(On(home_->sub("new-machine"), {"setup", "--catalog", connection_}).status, 1);

  // Told once, as the catalog's outage, not as a storage host's; nothing reached ma3.
  const std::string events = ReadFile(clientHome_ + "/log/events.log");
  size_t told = 0;
  for (size_t at = events.find("\t0x4A00057A\t"); at != std::string::npos; at = events.find("\t0x4A00057A\t", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << events;
  EXPECT_EQ(events.find("0x4A000569"), std::string::npos) << events;
  EXPECT_FALSE(PathExists(Storage(3) + "/KX_APP_DUMPS"));
  r = On(clientHome_, {"events"});
  EXPECT_NE(r.out.find("the control server's catalog cannot be reached"), std::string::npos) << r.out;

  // Back: a refresh makes the cache the catalog's, the outage ends, backups go to ma3, and
  // what the detached ma1 holds is still found.
  ASSERT_TRUE(pg_->Start());
  r = On(clientHome_, {"cache", "refresh", "--subclient", "42", "--local", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(clientHome_ + "/registry/Tessel/MAMountPoint/42/sMAMountPath"), Storage(3));
  EXPECT_EQ(ReadFile(clientHome_ + "/registry/Tessel/MAMountPoint/42/sMAMountPath_1"), Storage(2));
  EXPECT_EQ(ReadFile(clientHome_ + "/registry/Tessel/MAMountPoint/42/nFailoverNumber"), "1");
  EXPECT_EQ(ReadFile(clientHome_ + "/registry/Catalog/nUnreachableSince"), "0");
  r = backup("fourth.trn");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(3, "fourth.trn"), "records of fourth.trn");
  r = On(clientHome_, {"restore", "--subclient", "42", "^first", "--to", to});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(to + "/first.trn"), "records of first.trn");
}

// The README's set-up of a site catalog with a read-only client role, run line by line: the
// SQL as the server's superuser (in the new database once it exists), each kxmp line with
// the test's homes and server put in for /srv/kxmp and cs1. Then the reader's machine reads.
TEST_F(SiteCatalogTest, TheReadmesReadOnlyClientSetUpWorksLineByLine) {
  const std::string readme = ReadFile(KXMP_SOURCE_DIR "/README.md");
  const size_t start = readme.find("# on the database server, once");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("`--catalog` takes", start);
  std::istringstream lines(readme.substr(start, end - start));
  const std::string database = "kxmp_site";
  int statements = 0, setups = 0;
  std::string home = adminHome_;
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(' '));
    if (line.empty() || line[0] == '#' || line.rfind("```", 0) == 0) continue;
    if (line.rfind("kxmp ", 0) == 0) {
      const size_t uri = line.find("'postgresql://");
      ASSERT_NE(uri, std::string::npos) << line;
      const std::string user = line.substr(uri + 14, line.find('@', uri) - uri - 14);
      std::vector<std::string> args = {"setup", "--home", home, "--catalog", pg_->DatabaseConnection(database, user)};
      ASSERT_EQ(line.rfind("kxmp setup --home /srv/kxmp --catalog '", 0), 0u) << line;
      RunResult r = Kxmp(args);
      ASSERT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
      home = clientHome_;  // the next set-up is the client's
      ++setups;
      continue;
    }
    std::string sql = line.substr(0, line.find(';') + 1);
    const size_t named = sql.find("DATABASE kxmp ");
    if (named != std::string::npos) sql.replace(named + 9, 4, database);
    std::string error;
    const bool inDatabase = sql.find("SCHEMA public") != std::string::npos || sql.rfind("ALTER DEFAULT", 0) == 0;
    ASSERT_TRUE(pg_->Exec(sql, error, inDatabase ? database : std::string())) << sql << ": " << error;
    ++statements;
  }
  EXPECT_EQ(statements, 7);
  EXPECT_EQ(setups, 2);

  // The administrator's machine writes; the reader's machine reads, and cannot write.
  ASSERT_FALSE(CZoDirectory::Create(Storage(1), true).IsError());
  ASSERT_EQ(On(adminHome_, {"catalog", "add-mount-path", "--id", "101", "--host", "ma1*ma1*1*2", "--path", Storage(1)}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "add-subclient", "--id", "42", "--guid", "sc42", "--backupset-guid", "bs42"}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "attach", "--subclient", "42", "--mount-path", "101", "--primary"}).status, 0);
  RunResult r = On(clientHome_, {"cache", "refresh", "--subclient", "42", "--local"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string source = home_->sub("db.trn");
  WriteFile(source, "records");
  r = On(clientHome_, {"backup", "--subclient", "42", source});
  ASSERT_EQ(r.status, 0) << r.err;
  r = On(clientHome_, {"catalog", "add-subclient", "--id", "43"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
}

// A site moves its catalog from SQLite to PostgreSQL and back: export, import into an empty
// catalog, export again, and the documents are equal. What a target cannot hold is refused
// as a whole, naming it.
TEST_F(SiteCatalogTest, ACatalogMovesFromSqliteToPostgresqlAndBackUnchanged) {
  const std::string first = home_->sub("sqlite-first"), back = home_->sub("sqlite-back");
  for (const std::string& home : {first, back}) ASSERT_EQ(On(home, {"setup"}).status, 0);
  ASSERT_EQ(On(adminHome_, {"setup", "--catalog", connection_}).status, 0);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(On(first, {"catalog", "add-mount-path", "--id", std::to_string(100 + i), "--host",
                         "ma" + std::to_string(i) + "*ma" + std::to_string(i) + "*1*2", "--path",
                         "/disk " + std::to_string(i), "--library", "lib"})
                  .status,
              0);
  }
  ASSERT_EQ(On(first, {"catalog", "add-subclient", "--id", "42", "--guid", "sc42", "--backupset-guid", "bs42"}).status, 0);
  ASSERT_EQ(On(first, {"catalog", "add-subclient", "--id", "2147483647"}).status, 0);
  ASSERT_EQ(On(first, {"catalog", "attach", "--subclient", "42", "--mount-path", "101", "--primary"}).status, 0);
  ASSERT_EQ(On(first, {"catalog", "attach", "--subclient", "42", "--mount-path", "102", "--alternate", "--position", "5"}).status, 0);
  ASSERT_EQ(On(first, {"catalog", "attach", "--subclient", "42", "--mount-path", "103", "--alternate"}).status, 0);
  ASSERT_EQ(On(first, {"catalog", "detach", "--subclient", "42", "--mount-path", "103"}).status, 0);
  ASSERT_EQ(On(first, {"catalog", "attach", "--subclient", "2147483647", "--mount-path", "103", "--primary"}).status, 0);

  RunResult exported = On(first, {"catalog", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string file = home_->sub("catalog.json");
  WriteFile(file, exported.out);
  for (const std::string& target : {adminHome_, back}) {
    RunResult r = On(target, {"catalog", "import", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = On(target, {"catalog", "export"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, exported.out) << target;
    WriteFile(file, r.out);  // PostgreSQL's export is what goes back to SQLite
  }
  EXPECT_NE(exported.out.find("\"kind\":\"detached\""), std::string::npos) << exported.out;

  // Into a catalog that is not empty: refused. A mount path id the catalog cannot hold:
  // refused naming it, and nothing of the document written.
  RunResult r = On(adminHome_, {"catalog", "import", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not empty"), std::string::npos) << r.err;
  const std::string fresh = home_->sub("sqlite-fresh");
  ASSERT_EQ(On(fresh, {"setup"}).status, 0);
  std::string tooLarge = exported.out;
  for (const std::string key : {"\"id\":", "\"mountPath\":"}) {
    tooLarge.replace(tooLarge.find(key + "103"), key.size() + 3, key + "2147483648");
  }
  WriteFile(file, tooLarge);
  r = On(fresh, {"catalog", "import", file});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Mount path [2147483648]"), std::string::npos) << r.err;
  EXPECT_NE(On(fresh, {"catalog", "export"}).out.find("\"mountPaths\":[],\"subclients\":[]"), std::string::npos);
}

// A change whose COMMIT is never answered (a synchronous standby that does not confirm, then
// the session ended) may have been kept: the administrator is told the outcome is unknown,
// and what reading the row back shows, never "nothing was changed".
TEST_F(SiteCatalogTest, AChangeWhoseCommitIsNotAnsweredIsOfUnknownOutcomeAndReadBack) {
  std::string conn = connection_;
  const size_t options = conn.find("options=");
  ASSERT_NE(options, std::string::npos);
  conn = conn.substr(0, options) + "options='" + conn.substr(options + 8) + " -csynchronous_commit=on'";
  ASSERT_EQ(On(adminHome_, {"setup", "--catalog", conn}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "add-mount-path", "--id", "101", "--host", "ma1*ma1*1*2", "--path", "/disk1"}).status, 0);
  ASSERT_EQ(On(adminHome_, {"catalog", "add-subclient", "--id", "42"}).status, 0);
  std::string error;
  ASSERT_TRUE(pg_->Exec("ALTER SYSTEM SET synchronous_standby_names = 'nobody'", error)) << error;
  ASSERT_TRUE(pg_->Exec("SELECT pg_reload_conf()", error)) << error;
  struct Reset {
    PostgresServer* pg;
    ~Reset() {
      std::string e;
      pg->Exec("ALTER SYSTEM RESET synchronous_standby_names", e);
      pg->Exec("SELECT pg_reload_conf()", e);
    }
  } reset{pg_};

  RunResult attach;
  std::thread admin([&] { attach = On(adminHome_, {"catalog", "attach", "--subclient", "42", "--mount-path", "101", "--primary"}); });
  // The COMMIT waits for the standby; then the session is ended under it.
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> watch(PQconnectdb(pg_->DatabaseConnection("kxmp", "postgres").c_str()));
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    PGresult* r = PQexec(watch.get(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    ended = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
    PQclear(r);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  admin.join();
  ASSERT_TRUE(ended) << "no COMMIT waited for the standby";
  EXPECT_EQ(attach.status, 1);
  EXPECT_NE(attach.err.find("the outcome is unknown"), std::string::npos) << attach.err;
  EXPECT_NE(attach.err.find("read back: the attachment is there as primary: it was kept"), std::string::npos) << attach.err;
  EXPECT_EQ(attach.err.find("nothing was changed"), std::string::npos) << attach.err;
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

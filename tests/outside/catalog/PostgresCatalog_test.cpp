// What only the site catalog in PostgreSQL has: client machines that may only read, a server
// that cannot be reached, and connection strings that must not carry a password.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "kxmp/AbstractMountingPointDriver.h"
#include "outside/catalog/ApplicationId.h"
#include "outside/catalog/ArMgrClientAPI.h"
#include "outside/catalog/postgres/PgConnection.h"
#include "outside/catalog/postgres/PgConnectionPool.h"
#include "outside/catalog/postgres/PostgresCatalogStore.h"
#include "outside/dataserver/MountPathAuthority.h"
#include "outside/error/FXErrorUtil.h"
#include "outside/util/UniqueFd.h"
#include "CatalogFixture.h"

using kxmp::catalog::CatalogErrc;

namespace {

void NameCatalog(const std::string& connection) {
  ASSERT_TRUE(KXPlatformInfo().setRegString(kxmp::catalog::kCatalogRegistryKey,
                                            kxmp::catalog::kCatalogConnectionValue, connection));
}

class PostgresCatalog : public kxmp::test::CatalogTest {
 protected:
  void SetUp() override { SetUpCatalog(kxmp::test::CatalogBackend::Postgres); }
};

TEST_F(PostgresCatalog, AReadOnlyRoleAnswersLookUpsButCannotAdminister) {
  AddSubclient(42, "g42", "b42");
  AddMountPath(7, "ma1*ma1*0*0", "/disk1", "L");
  Attach(42, 7, kxmp::catalog::kKindPrimary, 1);
  const std::string reader = schema_ + "_reader";
  std::string error;
  ASSERT_TRUE(pg_->Exec("CREATE ROLE " + reader + " LOGIN; GRANT USAGE ON SCHEMA " + schema_ + " TO " + reader +
                            "; GRANT SELECT ON ALL TABLES IN SCHEMA " + schema_ + " TO " + reader,
                        error))
      << error;
  NameCatalog(pg_->Connection(schema_, reader));

  GetSubclientMountpathListArgs_t args{};
  args.subclientId = 42;
  GetSubclientMountpathListRet_t ret;
  ArMgrClientAPI client;
  ASSERT_EQ(client.getSubclientMountpathList(&args, &ret), kArMgrOk) << client.getLastError().AsString();
  ASSERT_EQ(ret.mountPaths.size(), 1u);
  EXPECT_EQ(ret.mountPaths[0].rawMountPath, "L|[/disk1]|7");
  ApplicationId identity(2, 42);
  std::string guid;
  ASSERT_NE(identity.getBackupSet(nullptr), nullptr) << identity.getLastError().AsString();
  EXPECT_EQ(identity.getBackupSet(nullptr)->getGUIDStr(guid, nullptr), 0);
  EXPECT_EQ(guid, "b42");
  std::vector<std::string> paths;
  ASSERT_FALSE(kxmp::dataserver::CatalogMountPathAuthority().MountPathsOf("ma1*ma1*0*0", paths).IsError());
  EXPECT_EQ(paths, std::vector<std::string>{"/disk1"});

  kxmp::catalog::CatalogAdmin readOnly;
  CZoError denied = readOnly.Attach(42, 7, kxmp::catalog::kKindAlternate, 3);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(denied, CatalogErrc::kUnreadable)) << denied.AsString();
  EXPECT_NE(denied.Message().find("permission denied"), std::string::npos) << denied.AsString();
  std::vector<kxmp::catalog::AttachedMountPath> attached;
  ASSERT_FALSE(admin_->ListAttachments(42, attached).IsError());
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].kind, kxmp::catalog::kKindPrimary);  // unchanged
}

// A backend that stops answering after the connection is made (stopped, wedged, its network
// gone) is given up on after the answer timeout and the connection dropped, so a mount
// request never waits on the catalog forever.
TEST_F(PostgresCatalog, ABackendThatStopsAnsweringIsGivenUpOn) {
  kxmp::catalog::PgConnection conn;
  ASSERT_FALSE(conn.Open(connection_).IsError());
  kxmp::catalog::PgResult res;
  ASSERT_FALSE(conn.Exec("SELECT pg_backend_pid()", {}, res).IsError());
  const pid_t backend = static_cast<pid_t>(kxmp::catalog::PgInt64(res.get(), 0, 0));
  if (::kill(backend, SIGSTOP) != 0) GTEST_SKIP() << "cannot stop the server's backend: " << std::strerror(errno);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{backend};

  conn.setAnswerTimeoutMs(300);
  CZoError err = conn.Exec("SELECT 1", {});
  EXPECT_TRUE(FXErrorUtil::IsErrNo(err, CatalogErrc::kUnreachable)) << err.AsString();
  EXPECT_NE(err.Message().find("did not answer"), std::string::npos) << err.AsString();
  CZoError again = conn.Exec("SELECT 1", {});  // dropped: fails at once, no second wait
  EXPECT_TRUE(FXErrorUtil::IsErrNo(again, CatalogErrc::kUnreachable)) << again.AsString();
}

// The backend of the connection the pool keeps for conninfo (taken and put back), or 0.
pid_t KeptBackend(const std::string& conninfo) {
  auto& pool = kxmp::catalog::PgConnectionPool::Instance();
  std::unique_ptr<kxmp::catalog::PgConnection> c = pool.Take(conninfo);
  if (!c) return 0;
  kxmp::catalog::PgResult res;
  if (c->Exec("SELECT pg_backend_pid()", {}, res).IsError()) return 0;
  const pid_t pid = static_cast<pid_t>(kxmp::catalog::PgInt64(res.get(), 0, 0));
  pool.Give(conninfo, std::move(c));
  return pid;
}

std::vector<std::string> MountPathsOf(const std::string& host, CZoError& err) {
  std::vector<std::string> paths;
  err = kxmp::dataserver::CatalogMountPathAuthority().MountPathsOf(host, paths);
  return paths;
}

// An administrator holding a table lock costs a read the server's lock timeout, not the
// client's answer timeout, and leaves no backend of ours waiting behind the lock; the
// server ends sessions the pool would no longer keep.
TEST_F(PostgresCatalog, ReadsBehindAnAdministratorsLockGiveUpOnTheServer) {
  AddMountPath(7, "ma1", "/disk1", "L");
  kxmp::catalog::PgConnection settings;
  ASSERT_FALSE(settings.Open(connection_).IsError());
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"statement_timeout", "5s"}, {"lock_timeout", "2s"}, {"idle_session_timeout", "35s"}}) {
    kxmp::catalog::PgResult res;
    ASSERT_FALSE(settings.Exec(("SHOW " + name).c_str(), {}, res).IsError());
    EXPECT_EQ(kxmp::catalog::PgText(res.get(), 0, 0), value) << name;
  }

  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> admin(PQconnectdb(connection_.c_str()));
  ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
  PQclear(PQexec(admin.get(), "BEGIN"));
  PGresult* locked = PQexec(admin.get(), "LOCK TABLE mount_path IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(admin.get());
  PQclear(locked);

  CZoError err;
  EXPECT_TRUE(MountPathsOf("ma1", err).empty());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(err, CatalogErrc::kBusy)) << err.AsString();
  std::string error;
  ASSERT_TRUE(pg_->Exec("CREATE TABLE IF NOT EXISTS public.waiting AS SELECT count(*) AS n FROM pg_stat_activity"
                        " WHERE wait_event_type = 'Lock' AND application_name = 'kxmp'",
                        error))
      << error;
  PQclear(PQexec(admin.get(), "ROLLBACK"));
  kxmp::catalog::PgResult waiting;
  ASSERT_FALSE(settings.Exec("SELECT n FROM public.waiting", {}, waiting).IsError());
  EXPECT_EQ(kxmp::catalog::PgInt64(waiting.get(), 0, 0), 0);
  ASSERT_TRUE(pg_->Exec("DROP TABLE public.waiting", error)) << error;
  EXPECT_EQ(MountPathsOf("ma1", err), std::vector<std::string>{"/disk1"}) << err.AsString();
}

TEST_F(PostgresCatalog, ConnectionsAreKeptForTheNextCallUntilTheServerEndsThem) {
  kxmp::catalog::PgConnectionPool::Instance().Clear();
  AddMountPath(7, "ma1", "/disk1", "L");
  CZoError err;
  ASSERT_EQ(MountPathsOf("ma1", err), std::vector<std::string>{"/disk1"}) << err.AsString();
  const pid_t first = KeptBackend(connection_);
  ASSERT_NE(first, 0) << "the look-up's connection was not kept";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MountPathsOf("ma1", err).size(), 1u) << err.AsString();
  EXPECT_EQ(KeptBackend(connection_), first) << "a look-up opened a connection of its own";

  // A child process neither uses nor ends its parent's session.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CZoError e;
    const bool found = MountPathsOf("ma1", e).size() == 1;
    ::_exit(found && KeptBackend(connection_) != first ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's look-up failed or used our session";
  EXPECT_EQ(KeptBackend(connection_), first) << "the child ended its parent's session";

  // The server ends the kept session: the next call notices and opens another.
  std::string error;
  ASSERT_TRUE(pg_->Exec("SELECT pg_terminate_backend(" + std::to_string(first) + ")", error)) << error;
  if (::kill(first, 0) != 0 && errno == EPERM) GTEST_SKIP() << "cannot watch the server's backend";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(first, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(::kill(first, 0), 0) << "the backend did not end";
  ASSERT_EQ(MountPathsOf("ma1", err), std::vector<std::string>{"/disk1"}) << err.AsString();
  const pid_t second = KeptBackend(connection_);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
}

// Needs no server: nothing listens where the connection points.
TEST(PostgresCatalogUnreachable, EveryReaderFailsWithUnreachableAtOnce) {
  kxmp::test::TempHome home;
  NameCatalog("host=" + home.sub("no-server") + " port=5432 dbname=kxmp user=kxmp");

  GetSubclientMountpathListArgs_t args{};
  args.subclientId = 42;
  GetSubclientMountpathListRet_t ret;
  ArMgrClientAPI client;
  EXPECT_EQ(client.getSubclientMountpathList(&args, &ret), kArMgrUnreachable);
  EXPECT_NE(client.getLastError().AsString().find("Cannot reach the control server's database"), std::string::npos)
      << client.getLastError().AsString();
  ApplicationId identity(2, 42);
  EXPECT_EQ(identity.getSubclient(nullptr), nullptr);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(identity.getLastError(), CatalogErrc::kUnreachable));
  std::vector<std::string> paths{"stale"};
  CZoError e = kxmp::dataserver::CatalogMountPathAuthority().MountPathsOf("ma", paths);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(e, CatalogErrc::kUnreachable)) << e.AsString();
  EXPECT_TRUE(paths.empty());

  // For the driver it is the archive manager failing: 1359 where the cache may not be used.
  ASSERT_TRUE(KXPlatformInfo().setRegString("Runtime", "nCSONLINE", "1"));
  std::vector<MountPathInfo> list;
  CZoError failed = AbstractMountingPointDriver::GetSubclientMountpathList(42, list, false, false, false, true);
  EXPECT_TRUE(FXErrorUtil::IsWin32(failed, 1359)) << failed.AsString();
  EXPECT_EQ(failed.Message(), "Failed to getSubclientMountpathList with error [113]\n");
}

// A server that takes the connection but never answers: the connect timeout ends the wait.
TEST(PostgresCatalogUnreachable, AServerThatNeverAnswersIsGivenUpOnNotWaitedForForever) {
  kxmp::test::TempHome home;
  const std::string socketPath = home.sub(".s.PGSQL.5432");
  kxmp::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);  // connections wait in the backlog, unanswered
  NameCatalog("host=" + home.path() + " port=5432 dbname=kxmp user=kxmp connect_timeout=2");

  GetSubclientMountpathListArgs_t args{};
  args.subclientId = 42;
  GetSubclientMountpathListRet_t ret;
  ArMgrClientAPI client;
  EXPECT_EQ(client.getSubclientMountpathList(&args, &ret), kArMgrUnreachable);
  EXPECT_NE(client.getLastError().AsString().find("timeout"), std::string::npos) << client.getLastError().AsString();
}

TEST(PostgresCatalogConnection, PasswordsAndMalformedStringsAreRefused) {
  using kxmp::catalog::CheckCatalogConnection;
  EXPECT_FALSE(CheckCatalogConnection("postgresql://kxmp_admin@cs1:5432/kxmp").IsError());
  EXPECT_FALSE(CheckCatalogConnection("host=/run/postgresql dbname=kxmp user=kxmp connect_timeout=2").IsError());
  // Every option libpq keeps hidden is refused, and no text of a refused string is repeated,
  // nor what libpq's parser says of a malformed one.
  for (const char* bad : {"postgresql://kxmp:secret@cs1/kxmp", "host=cs1 dbname=kxmp password=secret",
                          "postgresql://cs1/kxmp?password=secret", "host=cs1 dbname=kxmp sslpassword=secret",
                          "postgresql://kxmp:secret@cs1:5432:bad/kxmp", "host=cs1 password='secret"}) {
    CZoError e = CheckCatalogConnection(bad);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, CatalogErrc::kInvalid)) << bad;
    EXPECT_NE(e.Message().find("password"), std::string::npos) << e.AsString();
    EXPECT_EQ(e.AsString().find("secret"), std::string::npos) << "the password is repeated: " << e.AsString();
    EXPECT_EQ(kxmp::catalog::PostgresCatalogStore(bad).Name().find("secret"), std::string::npos) << bad;
  }
  EXPECT_TRUE(FXErrorUtil::IsErrNo(CheckCatalogConnection("host='unterminated"), CatalogErrc::kInvalid));
  EXPECT_TRUE(FXErrorUtil::IsErrNo(CheckCatalogConnection("nokeyword"), CatalogErrc::kInvalid));
}

}  // namespace

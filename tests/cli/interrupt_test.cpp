// Runs that are stopped or overlap: SIGINT and SIGTERM at a known point of a
// real `pack` (a stand-in syft that waits on a FIFO) and of `zip -o`, a
// second run of the same pack, and what a killed run leaves for the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "support/bounded_run.hpp"
#include "support/support.hpp"

namespace interrupt_test {

using namespace talvor::test;

namespace {

const std::string kPackName = "release-pack-shop-1.0";

void make_project(const fs::path& root) {
  write_file(root / "app.py", "import os\nAPI = os.environ['API_URL']\n");
  write_file(root / "requirements.txt", "flask==3.0.0\n");
}

std::vector<std::string> pack_args(const fs::path& project, const fs::path& out) {
  return {"pack", project.string(), "-p", "Shop", "-v", "1.0", "-o", out.string()};
}

// Every file below dir with its content, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A run held by the stand-in syft at its first call: started by start(),
// paused until release().
class HeldRun {
 public:
  HeldRun(const fs::path& dir, std::vector<std::string> args) : fifo_(dir / "hold") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    thread_ = std::thread([this, args = std::move(args)] {
      result_ = run_bounded(args, {.env = {{"FAKE_SYFT_HOLD", fifo_.string()}}, .deadline_seconds = 60});
    });
  }
  ~HeldRun() {
    release();
    if (thread_.joinable()) thread_.join();
  }
  // The talvor process, once the stand-in has reached its hold.
  pid_t wait_until_held() {
    const fs::path started = fifo_.string() + ".started";
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(started);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text.empty() && text.back() == '\n') {
        std::size_t space = text.find(' ');
        stand_in_ = static_cast<pid_t>(std::stol(text.substr(space + 1)));
        return static_cast<pid_t>(std::stol(text));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the run never reached the stand-in syft";
    return -1;
  }
  void release() {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);  // ENXIO once nobody waits
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
  // The stand-in, which leads its own process group.
  pid_t stand_in() const { return stand_in_; }
  const Bounded& finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  fs::path fifo_;
  pid_t stand_in_ = -1;
  std::thread thread_;
  Bounded result_;
};

// Signals at the stand-in's hold: the earlier pack comes back whole (or,
// without one, nothing of the run stays), no temporary file or lock stays,
// and the exit code is 128+signal.
TEST(Interrupt, SignalDuringPackPutsTheEarlierPackBack) {
  struct Case {
    int sig;
    bool earlier;
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGTERM, false}, Case{SIGINT, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.earlier ? ", earlier pack" : ", first pack"));
    TempDir dir;
    make_project(dir / "project");
    const fs::path out = dir / "out", pack = out / kPackName;
    std::map<std::string, std::string> before;
    if (c.earlier) {
      Bounded first = run_bounded(pack_args(dir / "project", out), {.deadline_seconds = 60});
      ASSERT_EQ(first.code, 0) << first.describe();
      write_file(pack / "KEEP.txt", "from the earlier run\n");
      before = snapshot(pack);
    }
    HeldRun run(dir.path(), pack_args(dir / "project", out));
    pid_t pid = run.wait_until_held();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(fs::is_directory(pack)) << "the run is mid-pack";
    EXPECT_FALSE(fs::exists(pack / "KEEP.txt"));
    ASSERT_EQ(::kill(pid, c.sig), 0);
    const Bounded& r = run.finish();
    EXPECT_EQ(r.code, 128 + c.sig) << r.describe();
    if (c.earlier) {
      EXPECT_EQ(snapshot(pack), before);
      EXPECT_EQ(names_in(out), std::vector<std::string>{kPackName});
    } else {
      EXPECT_EQ(names_in(out), std::vector<std::string>{});
    }
  }
}

// zip -o stopped while libzip writes: the earlier archive stays as it was and
// neither the staging file nor libzip's own temporary file stays beside it.
TEST(Interrupt, SignalDuringZipKeepsTheEarlierArchive) {
  TempDir dir;
  make_project(dir / "project");
  const fs::path out = dir / "out", pack = out / kPackName;
  Bounded first = run_bounded(pack_args(dir / "project", out), {.deadline_seconds = 60});
  ASSERT_EQ(first.code, 0) << first.describe();
  // Incompressible and above the size that is compressed ahead: deflated
  // while the archive is written, which keeps the writer busy a while.
  {
    std::ofstream big(pack / "big.bin", std::ios::binary);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::vector<std::uint64_t> block(1 << 16);
    for (int b = 0; b < 64; ++b) {
      for (auto& v : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v = x;
      }
      big.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof block[0]);
    }
  }
  const fs::path zips = dir / "zips", target = zips / "pack.zip";
  write_file(target, "the earlier archive\n");

  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, zips.c_str(), IN_CREATE), 0);
  Bounded r;
  std::thread zip([&] { r = run_bounded({"zip", pack.string(), "-o", target.string()}, {.deadline_seconds = 60}); });
  // The first file made beside the target is libzip's, named after the
  // staging file "pack.zip.tmp-{pid}-{n}": it names the process.
  pid_t pid = -1;
  alignas(inotify_event) char buffer[4096];
  pollfd p{watch, POLLIN, 0};
  while (pid < 0 && ::poll(&p, 1, 60000) == 1) {
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      std::string name = e->len ? e->name : "";
      if (pid < 0 && name.rfind("pack.zip.tmp-", 0) == 0) pid = std::stoi(name.substr(13));
    }
  }
  ::close(watch);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  zip.join();
  EXPECT_EQ(r.code, 128 + SIGINT) << r.describe();
  EXPECT_EQ(read_file(target), "the earlier archive\n");
  EXPECT_EQ(names_in(zips), std::vector<std::string>{"pack.zip"});
}

// A second pack of the same pack while the first runs fails at once and
// touches nothing; the first then completes.
TEST(Interrupt, SecondPackOfTheSamePackIsRefusedWhileTheFirstRuns) {
  TempDir dir;
  make_project(dir / "project");
  const fs::path out = dir / "out", pack = out / kPackName;
  ASSERT_EQ(run_bounded(pack_args(dir / "project", out), {.deadline_seconds = 60}).code, 0);
  HeldRun a(dir.path(), pack_args(dir / "project", out));
  ASSERT_GT(a.wait_until_held(), 0);
  const auto during = names_in(out);
  Bounded b = run_bounded(pack_args(dir / "project", out), {.deadline_seconds = 60});
  EXPECT_EQ(b.code, 1) << b.describe();
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(b.err, "Error: Another talvor run is writing " + pack.string() + "; try again when it has ended.\n");
  EXPECT_EQ(names_in(out), during);
  // Another product or version is another lock.
  Bounded other = run_bounded({"pack", (dir / "project").string(), "-p", "Shop", "-v", "2.0", "-o", out.string()},
                              {.deadline_seconds = 60});
  EXPECT_EQ(other.code, 0) << other.describe();
  a.release();
  const Bounded& done = a.finish();
  EXPECT_EQ(done.code, 0) << done.describe();
  EXPECT_EQ(names_in(out), (std::vector<std::string>{kPackName, "release-pack-shop-2.0"}));
  Bounded verify = run_bounded({"checksums", pack.string(), "--verify"}, {.deadline_seconds = 60});
  EXPECT_EQ(verify.code, 0) << verify.describe();
}

// A run that fails after something else took the pack's place leaves that
// in place: a run removes only the directory it made itself.
TEST(Interrupt, FailedPackNeverRemovesWhatItDidNotMake) {
  TempDir dir;
  make_project(dir / "project");
  const fs::path out = dir / "out", pack = out / kPackName;
  ASSERT_EQ(run_bounded(pack_args(dir / "project", out), {.deadline_seconds = 60}).code, 0);
  HeldRun a(dir.path(), pack_args(dir / "project", out));
  ASSERT_GT(a.wait_until_held(), 0);
  fs::rename(pack, dir / "moved-away");
  fs::create_directories(pack / "README.md");  // the run's last write fails here
  write_file(pack / "theirs.txt", "not the run's\n");
  a.release();
  const Bounded& r = a.finish();
  EXPECT_EQ(r.code, 1) << r.describe();
  EXPECT_EQ(read_file(pack / "theirs.txt"), "not the run's\n");
  EXPECT_TRUE(fs::is_directory(pack / "README.md"));
}

// A run killed outright cannot clean up: the next run of the same pack
// removes what it left (the earlier pack it had set aside) and no
// temporary name stays.
TEST(Interrupt, WhatAKilledRunLeftIsRemovedByTheNextRun) {
  TempDir dir;
  make_project(dir / "project");
  const fs::path out = dir / "out";
  ASSERT_EQ(run_bounded(pack_args(dir / "project", out), {.deadline_seconds = 60}).code, 0);
  {
    HeldRun a(dir.path(), pack_args(dir / "project", out));
    pid_t pid = a.wait_until_held();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ::kill(-a.stand_in(), SIGKILL);  // nobody is left to pass a signal on
    EXPECT_EQ(a.finish().code, -SIGKILL);
  }
  const auto left = names_in(out);
  EXPECT_EQ(left.size(), 3u) << "pack, set-aside pack and lock file";
  Bounded again = run_bounded(pack_args(dir / "project", out), {.deadline_seconds = 60});
  EXPECT_EQ(again.code, 0) << again.describe();
  EXPECT_EQ(names_in(out), std::vector<std::string>{kPackName});
}

}  // namespace

}  // namespace interrupt_test

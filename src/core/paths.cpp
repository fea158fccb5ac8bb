#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace talvor::core {

std::string relative(const fs::path& path, const fs::path& root) {
  std::string p = path.lexically_normal().generic_string();
  std::string r = root.lexically_normal().generic_string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (p[r.size()] == '/' || r == "/")) {
    return p.substr(r == "/" ? 1 : r.size() + 1);
  }
  return path.lexically_relative(root).generic_string();
}

bool walk_less(std::string_view a, std::string_view b) {
  while (true) {
    auto ia = a.find('/');
    auto ib = b.find('/');
    std::string_view ca = a.substr(0, ia), cb = b.substr(0, ib);
    if (ca != cb) return ca < cb;
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

namespace {

void walk_dir(const fs::path& abs_dir, const std::string& rel_dir, std::vector<WalkEntry>& out,
              const std::function<bool(std::string_view, std::string_view)>& prune) {
  std::error_code ec;
  fs::directory_iterator it(abs_dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;  // a directory that cannot be listed is passed over
  // The iterator caches the entry type from the listing, so most entries
  // cost no extra stat call.
  std::vector<std::pair<std::string, fs::directory_entry>> children;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    children.emplace_back(it->path().filename().string(), *it);
  }
  // Sorting siblings by byte value and descending depth-first yields walk order.
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, entry] : children) {
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    ec.clear();  // a dangling or looping link before this entry must not hide it
    bool is_link = entry.is_symlink(ec);
    if (ec) continue;
    if (is_link) {
      // A link to a regular file counts as one; linked directories are never entered.
      if (fs::is_regular_file(entry.path(), ec)) out.push_back({std::move(rel), entry.path()});
    } else if (entry.is_regular_file(ec)) {
      out.push_back({std::move(rel), entry.path()});
    } else if (entry.is_directory(ec)) {
      if (prune && prune(rel_dir, name)) continue;
      walk_dir(entry.path(), rel, out, prune);
    }
  }
}

}  // namespace

std::vector<WalkEntry> walk_files(const fs::path& root,
                                  const std::function<bool(std::string_view, std::string_view)>& prune) {
  std::vector<WalkEntry> out;
  walk_dir(root, "", out, prune);
  return out;
}

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return resolved;
}

std::string display_path(std::string_view path) {
  if (path.empty()) return std::string();
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string display_path(const fs::path& path) { return display_path(std::string_view(path.native())); }

void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("Cannot create directory " + parent.string() + ": " + ec.message());
  }
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(err));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(err));
  }
}

}  // namespace talvor::core

// The simulated file system: volumes and nodes, path resolution, opens with share modes
// and delete dispositions, the tests' tree building, and the Win32 calls that make and
// remove entries by path.

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "fs_model.h"
#include "winsim/fs.h"

namespace winsim::fs {

namespace {

// How many reparse points one resolution goes through before it gives up, as the system
// does.
constexpr int max_reparse_points = 63;
constexpr std::size_t max_name_units = 255;
// The longest path the Win32 layer hands over, in the extended form too.
constexpr std::size_t max_path_units = 32767;

struct State {
  std::vector<std::unique_ptr<Volume>> volumes;
  std::u16string current_dir;
  std::shared_ptr<OpenFile> current_dir_open;  // the system's own open of it
  std::map<char16_t, std::u16string> drive_dirs;
  std::uint64_t next_id = 1;
  std::size_t cloud_fetches = 0;
  bool initialized = false;
};

void reset_fs();

// The first state exists before any reset, for tests that never call one.
State& state() {
  require_lock("the file system");
  static State instance;
  if (!instance.initialized) {
    instance.initialized = true;
    reset_fs();
  }
  return instance;
}

NodePtr make_node(Volume* volume, std::u16string name, DWORD attributes) {
  auto node = std::make_shared<Node>();
  node->name = std::move(name);
  node->attributes = attributes;
  node->volume = volume;
  node->id = state().next_id++;
  std::deque<std::uint64_t>& freed = *volume->free_indexes;
  if (freed.empty()) {
    node->file_index = volume->next_index++;
  } else {
    constexpr std::uint64_t next_sequence = std::uint64_t{1} << 48;
    node->file_index = freed.front() + (volume->refs_like ? 0 : next_sequence);
    freed.pop_front();
  }
  node->freed_to = volume->free_indexes;
  return node;
}

Volume& make_volume(std::u16string_view name) {
  auto volume = std::make_unique<Volume>();
  volume->name = std::u16string(name);
  volume->root = make_node(volume.get(), u"", FILE_ATTRIBUTE_DIRECTORY);
  state().volumes.push_back(std::move(volume));
  return *state().volumes.back();
}

void reset_fs() {
  State& s = state();
  // Its node still needs its volume while the open goes.
  s.current_dir_open.reset();
  s.volumes.clear();
  s.drive_dirs.clear();
  s.next_id = 1;
  s.cloud_fetches = 0;
  Volume& c = make_volume(u"C:");
  set_current_dir_unchecked(u"C:\\", c.root);
}

const ResetHook reset_hook(&reset_fs);

bool starts_with(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool starts_with_folded(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && names_equal(text.substr(0, prefix.size()), prefix);
}

NodePtr find_child(const Node& dir, std::u16string_view name) {
  for (const NodePtr& child : dir.children) {
    if (dir.case_sensitive ? child->name == name : names_equal(child->name, name)) return child;
  }
  return nullptr;
}

// The named stream `spec` ("name" or "name:$DATA") of a file; the unnamed one (":$DATA")
// is the file itself. Nothing for a stream that is not there or a type other than $DATA.
NodePtr find_stream(const NodePtr& file, std::u16string_view spec) {
  const std::size_t colon = spec.find(u':');
  const std::u16string_view name = spec.substr(0, colon);
  if (colon != std::u16string_view::npos && !names_equal(spec.substr(colon + 1), u"$DATA")) {
    return nullptr;
  }
  if (name.empty()) return colon == std::u16string_view::npos ? nullptr : file;
  for (const NodePtr& stream : file->streams) {
    if (names_equal(stream->name, name)) return stream;
  }
  return nullptr;
}

std::vector<std::u16string_view> split(std::u16string_view text) {
  std::vector<std::u16string_view> parts;
  for (;;) {
    const std::size_t at = text.find(u'\\');
    parts.push_back(text.substr(0, at));
    if (at == std::u16string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Takes the volume's name off the front of what follows \??\ in an NT path: \\server\share
// for the UNC\ form, otherwise the device name up to the next backslash; rest keeps what
// comes after the name. Nothing for a UNC form with no backslash after the server name.
std::optional<std::u16string> take_volume_name(std::u16string_view& rest) {
  if (starts_with_folded(rest, u"UNC\\")) {
    rest.remove_prefix(4);
    const std::size_t server_end = rest.find(u'\\');
    if (server_end == std::u16string_view::npos) return std::nullopt;
    const std::size_t share_end = rest.find(u'\\', server_end + 1);
    std::u16string name = u"\\\\" + std::u16string(rest.substr(0, share_end));
    rest.remove_prefix(share_end == std::u16string_view::npos ? rest.size() : share_end);
    return name;
  }
  const std::size_t device_end = rest.find(u'\\');
  std::u16string name(rest.substr(0, device_end));
  rest.remove_prefix(device_end == std::u16string_view::npos ? rest.size() : device_end);
  return name;
}

Lookup failed(NTSTATUS status) {
  Lookup result;
  result.status = status;
  return result;
}

Lookup walk(NodePtr dir, std::u16string_view relative, bool follow_final, bool dont_reparse,
            int& reparses);

// Where a name surrogate leads, for the rest of a resolution; reparses counts the reparse
// points the whole resolution has gone through.
Lookup follow(const Node& link, bool follow_final, int& reparses) {
  if (++reparses > max_reparse_points) return failed(STATUS_REPARSE_POINT_NOT_RESOLVED);
  if (link.link_target.empty()) return failed(STATUS_OBJECT_PATH_NOT_FOUND);
  std::u16string nt;
  const NTSTATUS status = nt_path_from_win32(link.link_target, nt);
  if (!NT_SUCCESS(status)) return failed(status);
  // The target path itself is resolved with the same machinery, one level deeper.
  std::u16string_view rest = std::u16string_view(nt).substr(4);
  const std::optional<std::u16string> volume_name = take_volume_name(rest);
  if (!volume_name) return failed(STATUS_BAD_NETWORK_PATH);
  Volume* volume = find_volume(*volume_name);
  if (volume == nullptr) return failed(STATUS_OBJECT_PATH_NOT_FOUND);
  if (rest.empty() || rest == u"\\") {
    Lookup found;
    found.node = volume->root;
    return found;
  }
  return walk(volume->root, rest.substr(1), follow_final, false, reparses);
}

Lookup walk(NodePtr dir, std::u16string_view relative, bool follow_final, bool dont_reparse,
            int& reparses) {
  const std::vector<std::u16string_view> parts = split(relative);
  NodePtr current = std::move(dir);
  NodePtr holder;  // the directory current was found in
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::u16string_view part = parts[i];
    if (part.empty()) {
      // Only a final separator may leave an empty name, and only after a directory.
      if (!last || i == 0 || !current->is_dir()) return failed(STATUS_OBJECT_NAME_INVALID);
      Lookup found;
      found.node = current;
      found.parent = holder;
      found.name = std::u16string(parts[i - 1]);
      found.trailing_separator = true;
      return found;
    }
    const std::size_t colon = part.find(u':');
    if (last && colon != std::u16string_view::npos && colon > 0 && !current->volume->fat_like &&
        current->is_dir()) {
      // A stream of the entry before the colon; only its name must be a valid one.
      const std::u16string_view base = part.substr(0, colon);
      if (!valid_name(base)) return failed(STATUS_OBJECT_NAME_INVALID);
      const NodePtr file = find_child(*current, base);
      if (file == nullptr) return failed(STATUS_OBJECT_NAME_NOT_FOUND);
      const NodePtr stream = find_stream(file, part.substr(colon + 1));
      if (stream == nullptr) return failed(STATUS_OBJECT_NAME_NOT_FOUND);
      Lookup found;
      found.node = stream;
      found.parent = current;
      found.name = std::u16string(part);
      return found;
    }
    if (!valid_name(part) || part == u"." || part == u"..") {
      return failed(STATUS_OBJECT_NAME_INVALID);
    }
    if (!current->is_dir()) return failed(STATUS_OBJECT_PATH_NOT_FOUND);
    populate(*current);
    NodePtr child = find_child(*current, part);
    if (child == nullptr) {
      // A separator after the final name only asks for a directory: the name is missing.
      const bool final_name = last || (i + 2 == parts.size() && parts[i + 1].empty());
      if (!final_name) return failed(STATUS_OBJECT_PATH_NOT_FOUND);
      Lookup missing;
      missing.status = STATUS_OBJECT_NAME_NOT_FOUND;
      missing.parent = current;
      missing.name = std::u16string(part);
      return missing;
    }
    if (child->is_name_surrogate() && (!last || follow_final)) {
      if (dont_reparse) return failed(STATUS_REPARSE_POINT_ENCOUNTERED);
      Lookup target = follow(*child, true, reparses);
      if (target.status == STATUS_REPARSE_POINT_NOT_RESOLVED) return target;
      if (!NT_SUCCESS(target.status)) {
        return failed(last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND);
      }
      child = target.node;
    } else if (child->tag_unhandled && !last) {
      return failed(STATUS_IO_REPARSE_TAG_NOT_HANDLED);
    }
    if (last) {
      Lookup found;
      found.node = child;
      found.parent = current;
      found.name = std::u16string(part);
      return found;
    }
    holder = current;
    current = child;
  }
  return failed(STATUS_OBJECT_NAME_INVALID);
}

ACCESS_MASK map_generic(ACCESS_MASK access) {
  ACCESS_MASK mapped = access & 0x0FFFFFFFu & ~static_cast<ACCESS_MASK>(MAXIMUM_ALLOWED);
  if ((access & GENERIC_READ) != 0) mapped |= FILE_GENERIC_READ;
  if ((access & GENERIC_WRITE) != 0) mapped |= FILE_GENERIC_WRITE;
  if ((access & GENERIC_EXECUTE) != 0) mapped |= FILE_GENERIC_EXECUTE;
  if ((access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// The rights that take part in share checks: an open with none of them neither is refused
// by another's sharing nor refuses anyone with its own.
constexpr ACCESS_MASK shared_rights =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE;

// Whether an open with these rights is refused by another open's sharing.
bool refused_by(ACCESS_MASK access, ULONG share_of_other) {
  return ((access & (FILE_READ_DATA | FILE_EXECUTE)) != 0 && (share_of_other & FILE_SHARE_READ) == 0) ||
         ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0 &&
          (share_of_other & FILE_SHARE_WRITE) == 0) ||
         ((access & DELETE) != 0 && (share_of_other & FILE_SHARE_DELETE) == 0);
}

bool has_linked_children(const Node& dir) { return !dir.children.empty(); }

std::u16string volume_of_path(std::u16string_view path, std::u16string_view& rest) {
  if (starts_with(path, u"\\\\")) {
    const std::size_t server_end = path.find(u'\\', 2);
    if (server_end == std::u16string_view::npos) throw std::invalid_argument("no share in path");
    const std::size_t share_end = path.find(u'\\', server_end + 1);
    rest = share_end == std::u16string_view::npos ? std::u16string_view() : path.substr(share_end);
    return std::u16string(path.substr(0, share_end));
  }
  if (path.size() >= 2 && path[1] == u':') {
    rest = path.substr(2);
    return std::u16string(path.substr(0, 2));
  }
  throw std::invalid_argument("not an absolute path: " + printable(path));
}

// Finds the node of a literal test path; with make_parents, missing directories on the
// way are made.
NodePtr literal_node(std::u16string_view path, bool make_parents, bool include_last) {
  std::u16string_view rest;
  const std::u16string volume_name = volume_of_path(path, rest);
  Volume* volume = find_volume(volume_name);
  if (volume == nullptr) throw std::invalid_argument("no such volume: " + printable(volume_name));
  NodePtr current = volume->root;
  if (rest.empty() || rest == u"\\") return current;
  if (rest.front() != u'\\') throw std::invalid_argument("not absolute: " + printable(path));
  std::vector<std::u16string_view> parts = split(rest.substr(1));
  if (!include_last) parts.pop_back();
  for (std::u16string_view part : parts) {
    if (part.empty()) throw std::invalid_argument("empty name in " + printable(path));
    NodePtr child = find_child(*current, part);
    if (child == nullptr) {
      if (!make_parents) return nullptr;
      child = make_node(volume, std::u16string(part), FILE_ATTRIBUTE_DIRECTORY);
      child->parent = current.get();
      current->children.push_back(child);
    }
    if (!child->is_dir()) throw std::invalid_argument("not a directory on the way: " + printable(path));
    current = child;
  }
  return current;
}

std::u16string last_name(std::u16string_view path) {
  const std::size_t at = path.rfind(u'\\');
  const std::u16string_view name = at == std::u16string_view::npos ? path : path.substr(at + 1);
  if (name.empty() || name.size() > 260) {
    throw std::invalid_argument("bad final name in " + printable(path));
  }
  return std::u16string(name);
}

NodePtr add_node(std::u16string_view path, DWORD attributes) {
  NodePtr dir = literal_node(path, true, false);
  const std::u16string name = last_name(path);
  if (find_child(*dir, name) != nullptr) {
    throw std::invalid_argument("exists already: " + printable(path));
  }
  NodePtr node = make_node(dir->volume, name, attributes);
  node->parent = dir.get();
  dir->children.push_back(node);
  return node;
}

NodePtr existing(std::u16string_view path) {
  NodePtr dir = literal_node(path, false, false);
  if (dir == nullptr) return nullptr;
  std::u16string_view rest;
  volume_of_path(path, rest);
  if (rest.empty() || rest == u"\\") return dir;
  return find_child(*dir, last_name(path));
}

}  // namespace

Node::~Node() {
  if (freed_to != nullptr) freed_to->push_back(file_index);
}

void populate(Node& dir) {
  if (!dir.unpopulated) return;
  dir.unpopulated = false;
  dir.attributes &= ~DWORD{FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS};
  for (NodePtr& child : dir.in_cloud) dir.children.push_back(std::move(child));
  dir.in_cloud.clear();
  ++state().cloud_fetches;
}

bool Node::is_root() const { return volume != nullptr && volume->root.get() == this; }

std::u16string Node::path() const {
  if (!linked()) return u"(deleted) " + name;
  std::vector<const Node*> chain;
  for (const Node* n = this; n != nullptr && !n->is_root(); n = n->parent) chain.push_back(n);
  std::u16string out = volume != nullptr ? volume->name : u"?";
  if (chain.empty()) return out + u"\\";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += u"\\" + (*it)->name;
  return out;
}

Volume* find_volume(std::u16string_view name) {
  for (const auto& volume : state().volumes) {
    if (names_equal(volume->name, name)) return volume.get();
  }
  return nullptr;
}

OpenFile::OpenFile(NodePtr node_, ACCESS_MASK access_, ULONG share_, bool delete_on_close_)
    : node(std::move(node_)), access(access_), share(share_), delete_on_close(delete_on_close_) {
  node->opens.push_back(this);
}

OpenFile::~OpenFile() {
  auto& opens = node->opens;
  opens.erase(std::remove(opens.begin(), opens.end(), this), opens.end());
  if (posix_delete && node->linked()) {
    unlink(*node);
    return;
  }
  if (delete_on_close && node->linked() && !(node->is_dir() && has_linked_children(*node))) {
    node->delete_pending = true;
  }
  if (opens.empty() && node->delete_pending && node->linked()) unlink(*node);
}

std::string OpenFile::describe() const { return printable(node->path()); }

bool lists_dots(const Node& dir) { return !dir.is_root() && !dir.volume->fat_like; }

std::vector<ListingEntry> listing_entries(const NodePtr& dir) {
  std::vector<ListingEntry> entries;
  if (lists_dots(*dir)) {
    entries.push_back(ListingEntry{dir, u"."});
    entries.push_back(
        ListingEntry{dir->parent != nullptr ? dir->parent->shared_from_this() : dir, u".."});
  }
  for (const NodePtr& child : dir->children) entries.push_back(ListingEntry{child, child->name});
  return entries;
}

bool valid_name(std::u16string_view name) {
  if (name.empty() || name.size() > max_name_units) return false;
  for (char16_t u : name) {
    if (u < 0x20) return false;
    switch (u) {
      case u'"':
      case u'*':
      case u'/':
      case u':':
      case u'<':
      case u'>':
      case u'?':
      case u'\\':
      case u'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

Lookup lookup_from(const NodePtr& dir, std::u16string_view relative, bool follow_final,
                   bool dont_reparse) {
  if (relative.empty()) {
    Lookup found;
    found.node = dir;
    return found;
  }
  int reparses = 0;
  return walk(dir, relative, follow_final, dont_reparse, reparses);
}

Lookup lookup_nt(std::u16string_view nt_path, bool follow_final) {
  if (!starts_with(nt_path, u"\\??\\")) return failed(STATUS_OBJECT_PATH_SYNTAX_BAD);
  std::u16string_view rest = nt_path.substr(4);
  const bool unc = starts_with_folded(rest, u"UNC\\");
  // An empty server name is refused here; in a link's target it just names no volume.
  if (unc && starts_with(rest.substr(4), u"\\")) return failed(STATUS_BAD_NETWORK_PATH);
  const std::optional<std::u16string> volume_name = take_volume_name(rest);
  if (!volume_name) return failed(STATUS_BAD_NETWORK_PATH);
  Volume* volume = find_volume(*volume_name);
  if (volume == nullptr) {
    return failed(unc ? STATUS_BAD_NETWORK_PATH : STATUS_OBJECT_PATH_NOT_FOUND);
  }
  // The volume itself, not its root directory: not something the simulation opens.
  if (rest.empty()) return failed(STATUS_ACCESS_DENIED);
  if (rest == u"\\") {
    Lookup found;
    found.node = volume->root;
    return found;
  }
  int reparses = 0;
  return walk(volume->root, rest.substr(1), follow_final, false, reparses);
}

NTSTATUS nt_path_from_win32(std::u16string_view path, std::u16string& nt_path) {
  const bool literal = starts_with(path, u"\\\\?\\") || starts_with(path, u"\\??\\");
  if (literal && path.size() > max_path_units) return STATUS_NAME_TOO_LONG;
  if (starts_with(path, u"\\\\?\\")) {
    nt_path = u"\\??\\" + std::u16string(path.substr(4));
    return STATUS_SUCCESS;
  }
  if (starts_with(path, u"\\??\\")) {
    nt_path = std::u16string(path);
    return STATUS_SUCCESS;
  }
  std::u16string full;
  const NTSTATUS status = full_path(path, full);
  if (!NT_SUCCESS(status)) return status;
  if (starts_with(full, u"\\\\.\\") || starts_with(full, u"\\\\?\\")) {
    nt_path = u"\\??\\" + full.substr(4);
  } else if (starts_with(full, u"\\\\")) {
    nt_path = u"\\??\\UNC\\" + full.substr(2);
  } else if (full.size() >= 2 && full[1] == u':') {
    nt_path = u"\\??\\" + full;
  } else {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  return STATUS_SUCCESS;
}

Lookup lookup_win32(std::u16string_view path, bool follow_final) {
  std::u16string nt;
  const NTSTATUS status = nt_path_from_win32(path, nt);
  if (!NT_SUCCESS(status)) return failed(status);
  return lookup_nt(nt, follow_final);
}

NTSTATUS open(const Lookup& target, const OpenRequest& request, std::shared_ptr<OpenFile>& out,
              ULONG_PTR& information) {
  const ACCESS_MASK access = map_generic(request.access);
  const bool wants_dir = (request.options & FILE_DIRECTORY_FILE) != 0;
  const bool wants_file = (request.options & FILE_NON_DIRECTORY_FILE) != 0;
  const bool delete_on_close = (request.options & FILE_DELETE_ON_CLOSE) != 0;
  if (delete_on_close && (access & DELETE) == 0) return STATUS_INVALID_PARAMETER;
  if (wants_dir && wants_file) return STATUS_INVALID_PARAMETER;
  const ULONG synchronous =
      request.options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
  if (synchronous == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT) ||
      (synchronous != 0 && (access & SYNCHRONIZE) == 0)) {
    return STATUS_INVALID_PARAMETER;
  }

  NodePtr node;
  if (NT_SUCCESS(target.status)) {
    node = target.node;
    if (request.disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    if (node->tag_unhandled && (request.options & FILE_OPEN_REPARSE_POINT) == 0) {
      return STATUS_IO_REPARSE_TAG_NOT_HANDLED;
    }
    if (node->delete_pending) return STATUS_DELETE_PENDING;
    if (wants_dir && !node->is_dir()) return STATUS_NOT_A_DIRECTORY;
    if (wants_file && node->is_dir()) return STATUS_FILE_IS_A_DIRECTORY;
    const bool overwrite = request.disposition == FILE_OVERWRITE ||
                           request.disposition == FILE_OVERWRITE_IF ||
                           request.disposition == FILE_SUPERSEDE;
    if (overwrite && node->is_dir()) return STATUS_INVALID_PARAMETER;
    const bool read_only = (node->attributes & FILE_ATTRIBUTE_READONLY) != 0;
    // On a directory the same rights add entries, which its read-only attribute allows.
    if (read_only && !node->is_dir() &&
        (overwrite || (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0)) {
      return STATUS_ACCESS_DENIED;
    }
    if (read_only && delete_on_close) return STATUS_CANNOT_DELETE;
    for (const OpenFile* other : node->opens) {
      if ((access & shared_rights) == 0 || (other->access & shared_rights) == 0) continue;
      if (refused_by(access, other->share) || refused_by(other->access, request.share)) {
        return STATUS_SHARING_VIOLATION;
      }
    }
    // The last check before the open has effects: the handle it is to give out.
    if (const NTSTATUS room = handle_room(); room != STATUS_SUCCESS) return room;
    if (overwrite) {
      node->data.clear();
      information = FILE_OVERWRITTEN;
    } else {
      information = FILE_OPENED;
    }
  } else if (target.status == STATUS_OBJECT_NAME_NOT_FOUND && target.parent != nullptr) {
    if (request.disposition == FILE_OPEN || request.disposition == FILE_OVERWRITE) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const NodePtr& parent = target.parent;
    if (parent->delete_pending || !parent->linked()) return STATUS_DELETE_PENDING;
    if (!valid_name(target.name)) return STATUS_OBJECT_NAME_INVALID;
    if (const NTSTATUS room = handle_room(); room != STATUS_SUCCESS) return room;
    constexpr DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD attributes = request.attributes & settable;
    if (wants_dir) {
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
      attributes |= FILE_ATTRIBUTE_ARCHIVE;
    }
    node = make_node(parent->volume, target.name, attributes);
    node->parent = parent.get();
    parent->children.push_back(node);
    information = FILE_CREATED;
  } else {
    return target.status;
  }
  out = std::make_shared<OpenFile>(node, access, request.share, delete_on_close);
  out->synchronous = synchronous != 0;
  return STATUS_SUCCESS;
}

NTSTATUS set_disposition(OpenFile& file, bool delete_it, bool posix, bool ignore_readonly) {
  Node& node = *file.node;
  if (posix && delete_it && node.volume->posix_delete_refusal != STATUS_SUCCESS) {
    return node.volume->posix_delete_refusal;
  }
  if ((file.access & DELETE) == 0) return STATUS_ACCESS_DENIED;
  if (!delete_it) {
    node.delete_pending = false;
    file.posix_delete = false;
    return STATUS_SUCCESS;
  }
  if (node.is_root()) return STATUS_CANNOT_DELETE;
  if (!node.linked()) return STATUS_SUCCESS;
  if (node.image_mapped) return STATUS_CANNOT_DELETE;
  if (node.volume->keeps_deleted_names) return STATUS_SUCCESS;
  if ((node.attributes & FILE_ATTRIBUTE_READONLY) != 0 && !ignore_readonly) {
    return STATUS_CANNOT_DELETE;
  }
  if (node.is_dir() && has_linked_children(node)) return STATUS_DIRECTORY_NOT_EMPTY;
  // Pending either way, so that opens of the name fail meanwhile; a POSIX delete takes the
  // name away as soon as this open is closed, whoever else holds the file.
  node.delete_pending = true;
  if (posix) file.posix_delete = true;
  return STATUS_SUCCESS;
}

void unlink(Node& node) {
  Node* parent = node.parent;
  if (parent == nullptr) return;
  auto& siblings = node.is_stream ? parent->streams : parent->children;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [&node](const NodePtr& p) { return p.get() == &node; }),
                 siblings.end());
  node.parent = nullptr;
  node.delete_pending = false;
}

const std::u16string& current_dir() { return state().current_dir; }

NTSTATUS set_current_dir_unchecked(std::u16string dir, const NodePtr& held) {
  Lookup target;
  target.node = held;
  OpenRequest request;
  request.access = FILE_TRAVERSE | SYNCHRONIZE;
  request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  request.options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
  std::shared_ptr<OpenFile> open_dir;
  ULONG_PTR information = 0;
  // The new directory is opened before the old one is let go.
  const NTSTATUS status = open(target, request, open_dir, information);
  if (!NT_SUCCESS(status)) return status;
  State& s = state();
  s.current_dir = std::move(dir);
  s.current_dir_open = std::move(open_dir);
  return STATUS_SUCCESS;
}

const std::u16string* drive_current_dir(char16_t letter) {
  const auto it = state().drive_dirs.find(fold_case(letter));
  return it == state().drive_dirs.end() ? nullptr : &it->second;
}

}  // namespace winsim::fs

// ---- The tests' view -----------------------------------------------------------------

namespace winsim {

using fs::NodePtr;

namespace {

// The names of an entry's children or streams, in the order they were made.
std::vector<std::u16string> names_of(std::u16string_view path,
                                     std::vector<NodePtr> fs::Node::*which) {
  const NodePtr node = fs::existing(path);
  if (node == nullptr) throw std::invalid_argument("no such entry: " + printable(path));
  std::vector<std::u16string> names;
  for (const NodePtr& named : (*node).*which) names.push_back(named->name);
  return names;
}

}  // namespace

void add_volume(std::u16string_view name) {
  const LayerLock lock;
  if (fs::find_volume(name) != nullptr) throw std::invalid_argument("volume exists already");
  fs::make_volume(name);
}

void refuse_posix_delete(std::u16string_view volume, NTSTATUS status) {
  const LayerLock lock;
  fs::Volume* found = fs::find_volume(volume);
  if (found == nullptr) throw std::invalid_argument("no such volume: " + printable(volume));
  found->posix_delete_refusal = status;
}

void add_fat_volume(std::u16string_view name) {
  const LayerLock lock;
  add_volume(name);
  fs::Volume* volume = fs::find_volume(name);
  volume->posix_delete_refusal = STATUS_INVALID_PARAMETER;
  volume->fat_like = true;
}

void add_refs_volume(std::u16string_view name) {
  const LayerLock lock;
  add_volume(name);
  fs::find_volume(name)->refs_like = true;
}

void refuse_info_class(std::u16string_view volume, FILE_INFO_BY_HANDLE_CLASS info_class,
                       NTSTATUS status) {
  const LayerLock lock;
  fs::Volume* found = fs::find_volume(volume);
  if (found == nullptr) throw std::invalid_argument("no such volume: " + printable(volume));
  switch (info_class) {
    case FileIdBothDirectoryInfo:
      found->id_both_listing_refusal = status;
      break;
    case FileFullDirectoryInfo:
      found->full_listing_refusal = status;
      break;
    case FileIdInfo:
      found->file_id_info_refusal = status;
      break;
    default:
      throw std::invalid_argument("a class the layer does not refuse");
  }
}

void add_dir(std::u16string_view path, DWORD attributes) {
  const LayerLock lock;
  fs::add_node(path, attributes | FILE_ATTRIBUTE_DIRECTORY);
}

void add_file(std::u16string_view path, DWORD attributes, std::string_view content) {
  const LayerLock lock;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw std::invalid_argument("a file");
  NodePtr node = fs::add_node(path, attributes != 0 ? attributes : FILE_ATTRIBUTE_ARCHIVE);
  node->data = std::string(content);
}

void add_reparse_point(std::u16string_view path, DWORD tag, bool directory,
                       std::u16string_view target) {
  const LayerLock lock;
  DWORD attributes = FILE_ATTRIBUTE_REPARSE_POINT;
  attributes |= directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  NodePtr node = fs::add_node(path, attributes);
  node->reparse_tag = tag;
  node->link_target = std::u16string(target);
}

void move_entry(std::u16string_view from, std::u16string_view to) {
  const LayerLock lock;
  const NodePtr node = fs::existing(from);
  if (node == nullptr || node->is_root()) {
    throw std::invalid_argument("nothing to move: " + printable(from));
  }
  const NodePtr dir = fs::literal_node(to, false, false);
  if (dir == nullptr || dir->volume != node->volume) {
    throw std::invalid_argument("no directory on this volume for " + printable(to));
  }
  const std::u16string name = fs::last_name(to);
  if (fs::find_child(*dir, name) != nullptr) {
    throw std::invalid_argument("exists already: " + printable(to));
  }
  for (const fs::Node* up = dir.get(); up != nullptr; up = up->parent) {
    if (up == node.get()) throw std::invalid_argument("a move into itself: " + printable(to));
  }
  fs::unlink(*node);
  node->name = name;
  node->parent = dir.get();
  dir->children.push_back(node);
}

void remove_entry(std::u16string_view path) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  if (node == nullptr || node->is_root() || !node->opens.empty()) {
    throw std::invalid_argument("nothing to remove that no one holds: " + printable(path));
  }
  fs::unlink(*node);
}

void make_cloud_placeholder(std::u16string_view path, DWORD recall_attribute) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  if (node == nullptr || node->is_root() ||
      (node->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    throw std::invalid_argument("no entry to make a placeholder of: " + printable(path));
  }
  node->attributes |= FILE_ATTRIBUTE_REPARSE_POINT | recall_attribute;
  node->reparse_tag = IO_REPARSE_TAG_CLOUD_3;
  if (!node->is_dir()) return;
  node->unpopulated = true;
  node->in_cloud = std::move(node->children);
  node->children.clear();
}

std::size_t cloud_fetch_count() {
  const LayerLock lock;
  return fs::state().cloud_fetches;
}

void set_tag_unhandled(std::u16string_view path) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  if (node == nullptr || (node->attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
      node->is_name_surrogate()) {
    throw std::invalid_argument("no reparse point other than a link: " + printable(path));
  }
  node->tag_unhandled = true;
}

void set_case_sensitive(std::u16string_view path) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  if (node == nullptr || !node->is_dir()) {
    throw std::invalid_argument("no such directory: " + printable(path));
  }
  node->case_sensitive = true;
}

void add_stream(std::u16string_view path, std::u16string_view name) {
  const LayerLock lock;
  const NodePtr file = fs::existing(path);
  if (file == nullptr || name.empty() || !fs::valid_name(name)) {
    throw std::invalid_argument("no stream " + printable(name) + " for " + printable(path));
  }
  NodePtr stream = fs::make_node(file->volume, std::u16string(name), FILE_ATTRIBUTE_ARCHIVE);
  stream->is_stream = true;
  stream->parent = file.get();
  file->streams.push_back(std::move(stream));
}

std::vector<std::u16string> streams(std::u16string_view path) {
  const LayerLock lock;
  return names_of(path, &fs::Node::streams);
}

namespace {

void map_image(std::u16string_view path, bool mapped) {
  const NodePtr node = fs::existing(path);
  if (node == nullptr || node->is_dir()) {
    throw std::invalid_argument("no such file: " + printable(path));
  }
  node->image_mapped = mapped;
}

}  // namespace

void run_image(std::u16string_view path) {
  const LayerLock lock;
  map_image(path, true);
}

void end_image(std::u16string_view path) {
  const LayerLock lock;
  map_image(path, false);
}

void keep_deleted_names(std::u16string_view volume, bool on) {
  const LayerLock lock;
  fs::Volume* found = fs::find_volume(volume);
  if (found == nullptr) throw std::invalid_argument("no such volume: " + printable(volume));
  found->keeps_deleted_names = on;
}

bool exists(std::u16string_view path) {
  const LayerLock lock;
  return fs::existing(path) != nullptr;
}

DWORD attributes_of(std::u16string_view path) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  return node != nullptr ? node->attributes : INVALID_FILE_ATTRIBUTES;
}

std::vector<std::u16string> children(std::u16string_view path) {
  const LayerLock lock;
  return names_of(path, &fs::Node::children);
}

std::size_t open_count(std::u16string_view path) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  return node != nullptr ? node->opens.size() : 0;
}

bool is_delete_pending(std::u16string_view path) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  return node != nullptr && node->delete_pending;
}

void set_current_dir(std::u16string_view path) {
  const LayerLock lock;
  const NodePtr node = fs::existing(path);
  if (node == nullptr || !node->is_dir()) {
    throw std::invalid_argument("no such directory: " + printable(path));
  }
  std::u16string dir(path);
  if (dir.size() > 3 && dir.back() == u'\\') dir.pop_back();
  if (!NT_SUCCESS(fs::set_current_dir_unchecked(std::move(dir), node))) {
    throw std::invalid_argument("cannot open the directory: " + printable(path));
  }
}

void set_drive_current_dir(char16_t drive_letter, std::u16string_view path) {
  const LayerLock lock;
  fs::state().drive_dirs[fold_case(drive_letter)] = std::u16string(path);
}

}  // namespace winsim

// ---- Win32 calls by path -------------------------------------------------------------

namespace {

using winsim::fs::Lookup;
using winsim::fs::OpenFile;
using winsim::fs::OpenRequest;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Opens a path for a by-path operation and runs it on the open file; the file is closed
// before the result is returned, as the system's own helpers do.
template <class Operation>
NTSTATUS with_open(std::u16string_view path, ACCESS_MASK access, ULONG options,
                   Operation operation) {
  const Lookup target = winsim::fs::lookup_win32(path, false);
  OpenRequest request;
  request.access = access;
  request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  request.disposition = FILE_OPEN;
  request.options = options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;
  std::shared_ptr<OpenFile> file;
  ULONG_PTR information = 0;
  NTSTATUS status = winsim::fs::open(target, request, file, information);
  if (!NT_SUCCESS(status)) return status;
  return operation(*file);
}

std::u16string_view text_of(LPCWSTR text) {
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// RemoveDirectoryW and DeleteFileW: the same deletion by path, options saying which kind of
// entry the call accepts.
BOOL delete_by_path(std::string_view function, LPCWSTR name, ULONG options) {
  const std::u16string_view path = text_of(name);
  if (const winsim::Fault* fault = winsim::enter(function, path)) {
    return fail(fault->win32());
  }
  const NTSTATUS status =
      with_open(path, DELETE | SYNCHRONIZE, options, [](OpenFile& file) {
        return winsim::fs::set_disposition(file, true, false, false);
      });
  if (!NT_SUCCESS(status)) return fail(winsim::win32_error(status));
  return TRUE;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile) {
  const winsim::LayerLock lock;
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  const std::u16string_view path = text_of(lpFileName);
  if (const winsim::Fault* fault = winsim::enter("CreateFileW", path, dwDesiredAccess)) {
    SetLastError(fault->win32());
    return INVALID_HANDLE_VALUE;
  }
  if (lpFileName == nullptr || path.empty()) {
    SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  OpenRequest request;
  request.access = dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  request.share = dwShareMode;
  request.attributes = dwFlagsAndAttributes & 0xFFFF;
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      request.disposition = FILE_CREATE;
      break;
    case CREATE_ALWAYS:
      request.disposition = FILE_OVERWRITE_IF;
      break;
    case OPEN_EXISTING:
      request.disposition = FILE_OPEN;
      break;
    case OPEN_ALWAYS:
      request.disposition = FILE_OPEN_IF;
      break;
    case TRUNCATE_EXISTING:
      request.disposition = FILE_OVERWRITE;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  const bool backup = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool as_link = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  if (!backup) request.options |= FILE_NON_DIRECTORY_FILE;
  if (as_link) request.options |= FILE_OPEN_REPARSE_POINT;
  if ((dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0) {
    request.options |= FILE_SYNCHRONOUS_IO_NONALERT;
  }
  if ((dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
    request.options |= FILE_DELETE_ON_CLOSE;
    request.access |= DELETE;
  }
  const Lookup target = winsim::fs::lookup_win32(path, !as_link);
  std::shared_ptr<OpenFile> file;
  ULONG_PTR information = 0;
  const NTSTATUS status = winsim::fs::open(target, request, file, information);
  if (!NT_SUCCESS(status)) {
    DWORD error = winsim::win32_error(status);
    if (status == STATUS_OBJECT_NAME_COLLISION) error = ERROR_FILE_EXISTS;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  const bool existed = information == FILE_OPENED || information == FILE_OVERWRITTEN;
  const bool says_existed = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  SetLastError(existed && says_existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return winsim::add_handle(winsim::HandleKind::file, std::move(file));
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  const winsim::LayerLock lock;
  (void)lpSecurityAttributes;
  const std::u16string_view path = text_of(lpPathName);
  if (const winsim::Fault* fault = winsim::enter("CreateDirectoryW", path)) {
    return fail(fault->win32());
  }
  if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
  const Lookup target = winsim::fs::lookup_win32(path, false);
  OpenRequest request;
  request.access = FILE_LIST_DIRECTORY | SYNCHRONIZE;
  request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  request.disposition = FILE_CREATE;
  request.options = FILE_DIRECTORY_FILE;
  std::shared_ptr<OpenFile> file;
  ULONG_PTR information = 0;
  const NTSTATUS status = winsim::fs::open(target, request, file, information);
  if (!NT_SUCCESS(status)) return fail(winsim::win32_error(status));
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  const winsim::LayerLock lock;
  return delete_by_path("RemoveDirectoryW", lpPathName, FILE_DIRECTORY_FILE);
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  const winsim::LayerLock lock;
  return delete_by_path("DeleteFileW", lpFileName, FILE_NON_DIRECTORY_FILE);
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  const winsim::LayerLock lock;
  const std::u16string_view path = text_of(lpFileName);
  if (const winsim::Fault* fault = winsim::enter("GetFileAttributesW", path)) {
    SetLastError(fault->win32());
    return INVALID_FILE_ATTRIBUTES;
  }
  const Lookup target = winsim::fs::lookup_win32(path, false);
  if (!NT_SUCCESS(target.status)) {
    SetLastError(winsim::win32_error(target.status));
    return INVALID_FILE_ATTRIBUTES;
  }
  return target.node->attributes;
}

}  // extern "C"

#include "unit/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "cloud_settings.h"
#include "json/json.h"
#include "unit/log.h"

namespace veltra {
namespace {

constexpr const char* configFileName = "config.json";
constexpr const char* videoFileName = "video.json";

// ---------------------------------------------------------------------------
// Reading: a shallow, order-keeping view of the parsed text.
//
// The generic JSON value sorts object members by name and folds duplicate
// keys, but matching keys to record members needs them in text order, with
// duplicates. Only the first three levels matter (a video list, its entries,
// their members), so deeper structure is not kept.

enum class Kind { Null, Boolean, Number, String, Array, Object };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  std::string text;              // strings, and "true" or "false"
  std::vector<Member> members;   // objects, in text order, duplicates kept
  std::vector<Node> elements;    // arrays
};

struct Member {
  std::string key;
  Node value;
};

Node leaf(Kind kind, std::string text = {}) {
  Node node;
  node.kind = kind;
  node.text = std::move(text);
  return node;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

class ShallowBuilder final : public nlohmann::json_sax<json::Json> {
 public:
  static constexpr std::size_t keptLevels = 3;

  bool null() override { return add(leaf(Kind::Null)); }
  bool boolean(bool value) override { return add(leaf(Kind::Boolean, value ? "true" : "false")); }
  bool number_integer(number_integer_t) override { return add(leaf(Kind::Number)); }
  bool number_unsigned(number_unsigned_t) override { return add(leaf(Kind::Number)); }
  bool number_float(number_float_t, const string_t&) override { return add(leaf(Kind::Number)); }
  bool string(string_t& value) override { return add(leaf(Kind::String, value)); }
  bool binary(binary_t&) override { return add(leaf(Kind::Array)); }
  bool key(string_t& name) override {
    pendingKey_ = name;
    return true;
  }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Node takeRoot() { return std::move(root_); }

 private:
  // Adds `node` where the parser stands; returns where it was stored, or
  // nullptr inside a container whose contents are not kept.
  Node* place(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node* parent = open_.back();
    if (parent == nullptr) return nullptr;
    if (parent->kind == Kind::Array) return &parent->elements.emplace_back(std::move(node));
    return &parent->members.emplace_back(Member{std::move(pendingKey_), std::move(node)}).value;
  }
  bool add(Node node) {
    place(std::move(node));
    return true;
  }
  // A container's own vectors only grow while it is the innermost open one,
  // so the pointers on the stack stay valid.
  bool open(Kind kind) {
    Node* node = place(leaf(kind));
    open_.push_back(open_.size() + 1 < keptLevels ? node : nullptr);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> open_;
  std::string pendingKey_;
};

// Validates `text` with the program's JSON reading rules (the error carries
// the reader's description) and returns its shallow view.
Result<Node> readShallow(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  ShallowBuilder builder;
  const std::string clean = utf8::sanitize(text);
  if (!json::Json::sax_parse(clean, &builder)) return Error("invalid JSON text");
  return builder.takeRoot();
}

// Simple case folding of a code point, enough for the record keys: ASCII
// letters, plus the two non-ASCII letters that fold to ASCII ones (KELVIN
// SIGN to "k", LONG S to "s").
char32_t foldCase(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  return cp;
}

bool equalIgnoringCase(std::string_view key, std::string_view name) {
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < key.size() && b < name.size()) {
    const utf8::Decoded x = utf8::decodeAt(key, a);
    const utf8::Decoded y = utf8::decodeAt(name, b);
    if (foldCase(x.codePoint) != foldCase(y.codePoint)) return false;
    a += x.length;
    b += y.length;
  }
  return a == key.size() && b == name.size();
}

struct Field {
  std::string_view name;  // the JSON key
  std::variant<std::string*, bool*> target;

  Kind kind() const { return std::holds_alternative<bool*>(target) ? Kind::Boolean : Kind::String; }
  void set(const Node& value) const {
    if (auto* text = std::get_if<std::string*>(&target)) **text = value.text;
    if (auto* flag = std::get_if<bool*>(&target)) **flag = value.text == "true";
  }
};

// The member that fills a field: each key goes to the field it names,
// exactly or ignoring case, so of several members for one field the later
// one wins.
const Node* memberFor(const Node& object, std::string_view name) {
  const Node* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name || equalIgnoringCase(key, name)) found = &value;
  }
  return found;
}

// Fills `fields` from the members of `object`. A member of a kind other than
// the field's own or null is a type fault: its field stays empty, and the
// first fault in text order is the result; the other fields are filled all
// the same.
Status fillRecord(const Node& object, std::string_view recordName, const std::vector<Field>& fields) {
  std::optional<Error> firstFault;
  for (const auto& [key, value] : object.members) {
    if (value.kind == Kind::Null || firstFault) continue;
    for (const Field& field : fields) {
      if ((key == field.name || equalIgnoringCase(key, field.name)) && value.kind != field.kind()) {
        firstFault = Error("json: cannot unmarshal " + std::string(kindName(value.kind)) + " into " +
                           std::string(recordName) + "." + std::string(field.name) + " of type " +
                           kindName(field.kind()));
        break;
      }
    }
  }
  for (const Field& field : fields) {
    const Node* member = memberFor(object, field.name);
    if (member != nullptr && member->kind == field.kind()) field.set(*member);
  }
  if (firstFault) return *firstFault;
  return success();
}

std::vector<Field> fieldsOf(Config& config) {
  return {{"host", &config.Host},
          {"mobile", &config.Mobile},
          {"token", &config.Token},
          {"rtspUser", &config.RtspUser},
          {"rtspPassword", &config.RtspPassword},
          {"instantStart", &config.InstantStart}};
}

std::vector<Field> fieldsOf(Video& video) {
  return {{"name", &video.Name},         {"wsHost", &video.WsHost},
          {"deviceId", &video.DeviceId}, {"channelNo", &video.ChannelNo},
          {"shareId", &video.ShareId},   {"token", &video.Token},
          {"relayServer", &video.RelayServer}};
}

// ---------------------------------------------------------------------------
// Files.

std::string systemError(std::string_view operation, std::string_view path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error);
  return text;
}

// The whole file, or nullopt with errno set when it does not exist (ENOENT).
Result<std::optional<std::string>> readWholeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(systemError("open", path, errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return Error(systemError("read", path, error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Status writeAll(int fd, std::string_view text, const char* path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(systemError("write", path, errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

// Creates `path` with `text`, readable and writable by the owner only. Never
// replaces an existing file (O_EXCL, which also refuses a symbolic link); a
// partly written file is removed again.
Status createNewFile(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(systemError("open", path, errno));
  Status status = ::fchmod(fd, 0600) == 0 ? writeAll(fd, text, path)
                                           : Status(Error(systemError("chmod", path, errno)));
  if (::close(fd) != 0 && status.ok()) status = Error(systemError("close", path, errno));
  if (!status.ok()) ::unlink(path);
  return status;
}

}  // namespace

std::string defaultConfig() {
  std::string text = "{\n  \"host\": \":25678\",\n  \"mobile\": \"";
  text += cloud_settings::defaultConfigMobile;
  text += "\",\n  \"token\": \"";
  text += cloud_settings::defaultConfigToken;
  text += "\"\n}\n";
  return text;
}

Result<Config> parseConfigText(std::string_view text) {
  auto root = readShallow(text);
  if (!root) return root.error();
  Config config;
  if (root->kind == Kind::Null) return config;
  if (root->kind != Kind::Object) {
    return Error("json: cannot unmarshal " + std::string(kindName(root->kind)) +
                 " into value of type Config");
  }
  Status filled = fillRecord(*root, "Config", fieldsOf(config));
  if (!filled) return filled.error();
  // One without the other would leave the port open to a user who believes
  // it protected.
  if (config.RtspUser.empty() != config.RtspPassword.empty()) {
    return Error("rtspUser and rtspPassword must be set together");
  }
  return config;
}

std::vector<Video> parseVideoListText(std::string_view text) {
  auto root = readShallow(text);
  std::vector<Video> videos;
  if (!root || root->kind != Kind::Array) return videos;
  for (const Node& element : root->elements) {
    Video& video = videos.emplace_back();
    // A type fault leaves its member empty; the entry stays.
    if (element.kind == Kind::Object) (void)fillRecord(element, "Video", fieldsOf(video));
  }
  return videos;
}

std::string videoListText(const std::vector<Video>& videos) {
  if (videos.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < videos.size(); ++i) {
    Video copy = videos[i];
    const std::vector<Field> fields = fieldsOf(copy);
    out += "  {\n";
    for (std::size_t f = 0; f < fields.size(); ++f) {
      out += "    ";
      json::appendQuoted(out, fields[f].name);
      out += ": ";
      json::appendQuoted(out, *std::get<std::string*>(fields[f].target));
      out += f + 1 < fields.size() ? ",\n" : "\n";
    }
    out += i + 1 < videos.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

Status writeVideoFile(const char* path, const std::vector<Video>& videos) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(systemError("open", path, errno));
  // The file holds video-cloud tokens: an existing file created with a wider
  // mode is narrowed before the new text goes in.
  Status status = ::fchmod(fd, 0600) == 0 ? writeAll(fd, videoListText(videos), path)
                                           : Status(Error(systemError("chmod", path, errno)));
  if (::close(fd) != 0 && status.ok()) status = Error(systemError("close", path, errno));
  return status;
}

LoadedConfig GetConfig() {
  auto configText = readWholeFile(configFileName);
  if (!configText) {
    FmtPrint("read config.json failed: %v", configText.error());
    std::exit(1);
  }
  if (!configText->has_value()) {
    if (Status created = createNewFile(configFileName, defaultConfig()); !created) {
      FmtPrint("create config.json failed: %v", created.error());
      std::exit(1);
    }
    FmtPrint("config.json created, please review it and restart");
    std::exit(0);
  }

  LoadedConfig loaded;
  auto config = parseConfigText(**configText);
  if (!config) {
    FmtPrint("read config.json failed: %v", config.error());
    std::exit(1);
  }
  loaded.config = std::move(*config);

  // Nothing about video.json is reported: unreadable or invalid means no list.
  if (auto videoText = readWholeFile(videoFileName); videoText && videoText->has_value()) {
    loaded.videos = parseVideoListText(**videoText);
  }
  return loaded;
}

void SaveVideoConfig(const std::vector<Video>& videos) {
  (void)writeVideoFile(videoFileName, videos);
}

}  // namespace veltra

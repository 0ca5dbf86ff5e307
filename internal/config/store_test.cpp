#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/config/config.hpp"

namespace ruk::config {

[[maybe_unused]] static void PrintTo(const Config& c, std::ostream* os) { *os << to_json(c); }

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

bool not_before(const Timestamp& t, const Timestamp& ref) {
  return std::tie(t.unix_seconds, t.nanos) >= std::tie(ref.unix_seconds, ref.nanos);
}

// A record that passes the rules and differs by its name.
Config valid_record(const std::string& tag) {
  Config cfg = DefaultConfig();
  cfg.KioskID = "kiosk-" + tag;
  cfg.Name = "Kiosk " + tag;
  cfg.Contents = {{"c-" + tag, "", "https://example.test/" + tag, 5, true, false}};
  cfg.Sounds["bell"] = "https://example.test/" + tag + ".wav";
  return cfg;
}

const char* const kMinimalFile = R"({"kioskId":"k","frameUrl":"about:blank"})";

// A fresh directory under /tmp per test, and the creation mask fixed at 022.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ruk-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(StoreTest, FirstStartCreatesDirectoriesAndDefaultFile) {
  const std::string file = path("etc/ruk-kiosk/config.json");
  auto store = NewStore(file);
  EXPECT_EQ(store->Path(), file);
  EXPECT_EQ(store->Get(), Config{});

  const Timestamp before = Timestamp::now_utc();
  auto cfg = store->LoadOrCreate();
  const Timestamp after = Timestamp::now_utc();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();

  Config want = DefaultConfig();
  want.LastModifiedAt = cfg->LastModifiedAt;
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->LastModifiedAt.offset_seconds, 0);
  EXPECT_TRUE(not_before(cfg->LastModifiedAt, before) && not_before(after, cfg->LastModifiedAt));

  EXPECT_EQ(read_bytes(file), to_file_json(*cfg));
  EXPECT_EQ(store->Get(), *cfg);
  EXPECT_EQ(mode_of(path("etc")), 0755u);
  EXPECT_EQ(mode_of(path("etc/ruk-kiosk")), 0755u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(path("etc/ruk-kiosk")), std::set<std::string>{"config.json"});

  // The next start reads the same record back and leaves the file as it is.
  auto again = NewStore(file);
  auto loaded = again->LoadOrCreate();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, *cfg);
  EXPECT_EQ(read_bytes(file), to_file_json(*cfg));
}

TEST_F(StoreTest, StartRemovesTemporaryFilesOfInterruptedSaves) {
  const std::string file = path("config.json");
  auto first = NewStore(file);
  ASSERT_TRUE(first->LoadOrCreate().has_value());
  const std::string content = *read_bytes(file);
  // Two left by saves that were killed before their rename, and look-alikes that are
  // not ours to delete.
  for (const char* name : {".config.json.tmp-a1B2c3", ".config.json.tmp-ZZZZZZ", ".config.json.tmp-a1B2c",
                           ".config.json.tmp-a1B2c3d", ".other.json.tmp-a1B2c3", "config.json.tmp-a1B2c3"}) {
    write_bytes(path(name), "{\"kioskId\":");
  }
  fs::create_directory(path(".config.json.tmp-dir123"));

  auto store = NewStore(file);
  ASSERT_TRUE(store->LoadOrCreate().has_value());
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"config.json", ".config.json.tmp-a1B2c", ".config.json.tmp-a1B2c3d",
                                                  ".other.json.tmp-a1B2c3", "config.json.tmp-a1B2c3",
                                                  ".config.json.tmp-dir123"}));
  EXPECT_EQ(read_bytes(file), content);
}

TEST_F(StoreTest, UndecodableFileIsAnErrorAndLeftAlone) {
  struct Case {
    std::string content;
    std::string cause;  // exact decoder text, or empty when only the prefix matters
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"{\"kioskId\":", "unexpected end of JSON input"},
      {"not json", ""},
      {"{} {}", ""},
      {"[]", ""},
      {R"({"kioskId":"k","frameUrl":"about:blank","contents":[{"durationSeconds":1.5}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string file = path("config.json");
    write_bytes(file, c.content);
    auto store = NewStore(file);
    auto cfg = store->LoadOrCreate();
    ASSERT_FALSE(cfg.has_value());
    const std::string prefix = "decode " + file + ": ";
    const std::string text = cfg.error().text();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(prefix + cfg.error().cause()->text(), text);
    if (!c.cause.empty()) {
      EXPECT_EQ(text, prefix + c.cause);
    }
    EXPECT_EQ(read_bytes(file), c.content);
    EXPECT_EQ(store->Get(), Config{});
  }
}

TEST_F(StoreTest, LoadedFileMustPassTheRulesAsItIs) {
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"null", "kioskId is required"},
      {R"({"frameUrl":"about:blank"})", "kioskId is required"},
      {R"({"kioskId":"k"})", "frameUrl is required"},  // no default is filled in on load
      {R"({"kioskId":"k","frameUrl":"about:blank","managementUrl":" "})", "managementUrl must be an absolute URL"},
      {R"({"kioskId":"k","frameUrl":"about:blank","contents":[{"url":"https://a","durationSeconds":-1}]})",
       "contents[0].durationSeconds must be greater than or equal to 0"},
      {R"({"kioskId":"k","frameUrl":"about:blank","sounds":{" ":"/kiosk/assets/a.wav"}})", "sound key is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string file = path("config.json");
    write_bytes(file, c.content);
    auto store = NewStore(file);
    auto cfg = store->LoadOrCreate();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.message);
    EXPECT_EQ(read_bytes(file), c.content);
    EXPECT_EQ(store->Get(), Config{});
  }
}

TEST_F(StoreTest, UnreadablePathIsAReadError) {
  // A directory at the path, and a path below a regular file: neither is "missing".
  fs::create_directory(path("is-a-dir"));
  write_bytes(path("plain"), "x");
  for (const std::string& file : {path("is-a-dir"), path("plain/config.json")}) {
    SCOPED_TRACE(file);
    auto store = NewStore(file);
    auto cfg = store->LoadOrCreate();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_FALSE(cfg.error().text().starts_with("decode ")) << cfg.error().text();
    EXPECT_EQ(store->Get(), Config{});
  }
  EXPECT_TRUE(fs::is_directory(path("is-a-dir")));
  EXPECT_EQ(read_bytes(path("plain")), "x");
}

TEST_F(StoreTest, LoadKeepsTheRecordAsWrittenAndSaveCleansIt) {
  const std::string file = path("config.json");
  const std::string content = R"({"kioskId":"  k  ","name":" n ","frameUrl":"about:blank","extra":true})";
  write_bytes(file, content);
  auto store = NewStore(file);
  auto cfg = store->LoadOrCreate();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->KioskID, "  k  ");
  EXPECT_EQ(cfg->Name, " n ");
  EXPECT_TRUE(cfg->Sounds.empty());
  EXPECT_TRUE(cfg->LastModifiedAt.is_unset());
  EXPECT_EQ(store->Get(), *cfg);
  EXPECT_EQ(read_bytes(file), content);

  auto saved = store->Save(store->Get());
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->KioskID, "k");
  EXPECT_EQ(saved->Name, "n");
  EXPECT_EQ(read_bytes(file), to_file_json(*saved));
}

TEST_F(StoreTest, SaveNormalisesStampsAndWrites) {
  const std::string file = path("config.json");
  auto store = NewStore(file);
  ASSERT_TRUE(store->LoadOrCreate().has_value());

  Config in = valid_record("1");
  in.KioskID = "\u3000kiosk-1 ";
  in.FrameURL = "";  // becomes about:blank
  in.Sounds[" chime "] = " /kiosk/assets/sounds/chime.wav ";
  in.LastModifiedAt = {0, 0, 3600};

  Config want = in;
  Normalize(want);

  const Timestamp before = Timestamp::now_utc();
  auto saved = store->Save(in);
  const Timestamp after = Timestamp::now_utc();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();

  EXPECT_EQ(saved->KioskID, "kiosk-1");
  EXPECT_EQ(saved->FrameURL, "about:blank");
  EXPECT_EQ(saved->Sounds.at("chime"), "/kiosk/assets/sounds/chime.wav");
  EXPECT_EQ(saved->LastModifiedAt.offset_seconds, 0);
  EXPECT_TRUE(not_before(saved->LastModifiedAt, before) && not_before(after, saved->LastModifiedAt));
  want.LastModifiedAt = saved->LastModifiedAt;
  EXPECT_EQ(*saved, want);

  EXPECT_EQ(store->Get(), *saved);
  EXPECT_EQ(read_bytes(file), to_file_json(*saved));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"config.json"});

  // What was written is what the next start reads.
  auto reloaded = NewStore(file)->LoadOrCreate();
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text();
  EXPECT_EQ(*reloaded, *saved);
}

TEST_F(StoreTest, RefusedSaveChangesNothing) {
  const std::string file = path("config.json");
  auto store = NewStore(file);
  ASSERT_TRUE(store->LoadOrCreate().has_value());
  const Config before = store->Get();
  const auto bytes = read_bytes(file);

  struct Case {
    const char* name;
    Config cfg;
    const char* message;
  };
  Config negative = valid_record("n");
  negative.Contents[0].DurationSeconds = -1;
  Config blank_id = valid_record("b");
  blank_id.KioskID = " \u00a0";
  blank_id.FrameURL = " ";
  Config bad_sound = valid_record("s");
  bad_sound.Sounds["x"] = "ftp://example.test/x.wav";
  const Case cases[] = {
      {"negative duration", negative, "contents[0].durationSeconds must be greater than or equal to 0"},
      {"blank id", blank_id, "kioskId is required"},
      {"bad sound", bad_sound, R"(sounds["x"] must be an absolute http/https URL or a /kiosk/assets/ path)"},
      {"empty", Config{}, "kioskId is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = store->Save(c.cfg);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), c.message);
    EXPECT_FALSE(saved.error().code()) << "a refused record carries no system error";
    EXPECT_EQ(store->Get(), before);
    EXPECT_EQ(read_bytes(file), bytes);
  }
}

TEST_F(StoreTest, FailedWriteKeepsTheRecordInMemory) {
  const std::string file = path("sub/config.json");
  auto store = NewStore(file);
  ASSERT_TRUE(store->LoadOrCreate().has_value());
  auto first = store->Save(valid_record("1"));
  ASSERT_TRUE(first.has_value()) << first.error().text();

  // The file's directory becomes a regular file, so no file can be made below it.
  fs::remove_all(path("sub"));
  write_bytes(path("sub"), "not a directory");

  auto second = store->Save(valid_record("2"));
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(second.error().text().empty());
  EXPECT_TRUE(second.error().code()) << "a failed write carries its system error";
  EXPECT_EQ(store->Get(), *first);
  EXPECT_EQ(read_bytes(path("sub")), "not a directory");
}

TEST_F(StoreTest, SaveKeepsAnExistingFilesMode) {
  const std::string file = path("config.json");
  write_bytes(file, kMinimalFile);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  auto store = NewStore(file);
  ASSERT_TRUE(store->LoadOrCreate().has_value());
  for (int i = 0; i < 2; ++i) {
    auto saved = store->Save(valid_record(std::to_string(i)));
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(read_bytes(file), to_file_json(*saved));
  }
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"config.json"});
}

TEST_F(StoreTest, ConcurrentSavesAndReadsNeverTear) {
  const std::string file = path("config.json");
  auto store = NewStore(file);
  auto initial = store->LoadOrCreate();
  ASSERT_TRUE(initial.has_value()) << initial.error().text();

  constexpr int kWriters = 4, kSaves = 50, kReaders = 4;
  std::vector<std::vector<Config>> saved(kWriters);
  std::vector<std::vector<Config>> seen(kReaders);
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        auto r = store->Save(valid_record(std::to_string(w) + "-" + std::to_string(i)));
        if (r) {
          saved[w].push_back(*r);
        } else {
          ++failures;
        }
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // Keep each distinct observation; a torn record would not match any saved one.
      while (writers_left.load() > 0) {
        Config c = store->Get();
        if (seen[r].empty() || !(seen[r].back() == c)) seen[r].push_back(std::move(c));
        // Readers that never pause could hold the writers off the lock for long.
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  std::map<std::string, Config> by_name;
  for (const auto& list : saved) {
    for (const Config& c : list) by_name.emplace(c.Name, c);
  }
  ASSERT_EQ(by_name.size(), static_cast<std::size_t>(kWriters * kSaves));
  for (const auto& list : seen) {
    for (const Config& c : list) {
      if (c == *initial) continue;
      auto it = by_name.find(c.Name);
      ASSERT_NE(it, by_name.end()) << to_json(c);
      EXPECT_EQ(c, it->second);
    }
  }
  const Config last = store->Get();
  ASSERT_TRUE(by_name.contains(last.Name)) << to_json(last);
  EXPECT_EQ(last, by_name.at(last.Name));
  EXPECT_EQ(read_bytes(file), to_file_json(last));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"config.json"});
}

// Sets or unsets environment variables for one scope and restores them after it.
class EnvScope {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DefaultPath, FromEnvironment) {
  using Var = std::optional<std::string>;
  const Var unset;
  struct Case {
    Var config, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"/etc/ruk/config.json", "/xdg", "/home/u", "/etc/ruk/config.json"},
      // Trimmed but not cleaned, and may be relative.
      {" \t./rel//x.json\u3000", "/xdg", "/home/u", "./rel//x.json"},
      // Blank means not set.
      {" \u00a0\n", "/xdg", "/home/u", "/xdg/ruk-kiosk/config.json"},
      {"", unset, "/home/u", "/home/u/.config/ruk-kiosk/config.json"},
      {unset, "/xdg//conf/./", "/home/u", "/xdg/conf/ruk-kiosk/config.json"},
      {unset, "/xdg/a/../b", unset, "/xdg/b/ruk-kiosk/config.json"},
      // A relative XDG_CONFIG_HOME makes the directory unavailable; HOME is not consulted.
      {unset, "rel/conf", "/home/u", "ruk-kiosk.config.json"},
      {unset, unset, "/home/u/", "/home/u/.config/ruk-kiosk/config.json"},
      {unset, "", "/home/u", "/home/u/.config/ruk-kiosk/config.json"},
      {unset, unset, "/", "/.config/ruk-kiosk/config.json"},
      {unset, unset, unset, "ruk-kiosk.config.json"},
      {unset, "", "", "ruk-kiosk.config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EnvScope env;
    env.set("RUK_KIOSK_CONFIG", c.config);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(DefaultPath(), c.want);
  }
}

}  // namespace
}  // namespace ruk::config

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/headless/headless.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {
namespace {

namespace fs = std::filesystem;

TEST(RegistryRules, ValueTextByType) {
  struct Case {
    const char* what;
    RegValue value;
    std::string text;
  } cases[] = {
      {"string, trimmed", RegValue::string("  C:\\Tarnlink \t\r\n"), "C:\\Tarnlink"},
      {"string up to its first zero", RegValue::string(std::string("a\0b", 3)), "a"},
      {"expandable string, not expanded", RegValue::expandString("%SystemRoot%\\x"), "%SystemRoot%\\x"},
      {"string outside ASCII", RegValue::string("\xc3\x89l\xc3\xa8ve"), "\xc3\x89l\xc3\xa8ve"},
      {"dword 5", RegValue::dword(5), "5"},
      {"largest dword", RegValue::dword(0xFFFFFFFFu), "4294967295"},
      {"qword", RegValue::qword(5), ""},
      {"binary", RegValue::binary("12950"), ""},
      {"multi-string", RegValue{RegType::MultiString, RegValue::string("a").data + std::string(2, '\0')}, ""},
      {"empty data", RegValue{RegType::String, ""}, ""},
      {"string without terminator", RegValue{RegType::String, std::string("h\0i\0", 4)}, "hi"},
      {"short dword", RegValue{RegType::Dword, std::string("\x05\0", 2)}, ""},
      {"larger than 64 KiB", RegValue::string(std::string(40000, 'x')), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(regValueText(c.value), c.text) << c.what;
  // 32,767 characters plus the zero is exactly 65,536 bytes: still read.
  EXPECT_EQ(regValueText(RegValue::string(std::string(32767, 'x'))).size(), 32767u);
}

TEST(RegistryRules, PortParsing) {
  struct Case {
    std::string text;
    int port;
  } cases[] = {
      {"", 12950},      {"0", 12950},    {"65536", 12950}, {"abc", 12950},
      {"12951", 12951}, {"1", 1},        {"65535", 65535}, {"-1", 12950},
      {"12951x", 12950}, {"99999999999999999999", 12950}, {"0x10", 12950}, {"080", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRegistryPort(c.text), c.port) << '"' << c.text << '"';
}

TEST(RegistryRules, RegistryPortReadsTheMachineKey) {
  auto reg = makeMemoryRegistry();
  EXPECT_EQ(registryPort(*reg), 12950) << "missing";
  regWriteHKLM(*reg, "Software\\Tarnlink", "Port", " 12951 ");
  EXPECT_EQ(registryPort(*reg), 12951);
  // The per-user hive does not count.
  ASSERT_TRUE(reg->setValue(RegRoot::CurrentUser, "Software\\Tarnlink", "Port", RegValue::string("4000")).ok());
  EXPECT_EQ(registryPort(*reg), 12951);
  // A number stored as a DWORD reads as its decimal text.
  ASSERT_TRUE(reg->setValue(RegRoot::LocalMachine, "SOFTWARE\\tarnlink", "port", RegValue::dword(4001)).ok());
  EXPECT_EQ(registryPort(*reg), 4001);
  ASSERT_TRUE(reg->setValue(RegRoot::LocalMachine, "Software\\Tarnlink", "Port", RegValue::binary("\x01\x02")).ok());
  EXPECT_EQ(registryPort(*reg), 12950);
}

TEST(MemoryRegistry, KeysAndValuesIgnoreCaseAndTreesStayApart) {
  auto reg = makeMemoryRegistry();
  ASSERT_TRUE(reg->setValue(RegRoot::CurrentUser, "Software\\Classes\\*\\shell\\Tarnlink\\command", "",
                             RegValue::string("\"x\" --send \"%1\"")).ok());
  EXPECT_TRUE(reg->keyExists(RegRoot::CurrentUser, "software\\classes\\*"));  // parents made
  EXPECT_TRUE(reg->keyExists(RegRoot::CurrentUser, "Software\\Classes\\*\\shell\\TARNLINK\\"));
  EXPECT_FALSE(reg->keyExists(RegRoot::LocalMachine, "Software\\Classes"));
  EXPECT_EQ(regReadString(*reg, RegRoot::CurrentUser, "SOFTWARE\\Classes\\*\\shell\\Tarnlink\\Command", ""),
            "\"x\" --send \"%1\"");

  ASSERT_TRUE(reg->setValue(RegRoot::CurrentUser, "Software\\Tarn", "a", RegValue::string("sibling")).ok());
  ASSERT_TRUE(reg->setValue(RegRoot::CurrentUser, "Software\\Tarnlink", "a", RegValue::string("gone")).ok());
  ASSERT_TRUE(reg->setValue(RegRoot::CurrentUser, "Software\\Tarnlink\\Sub", "b", RegValue::dword(1)).ok());
  regDeleteTree(*reg, "software\\tarnlink");
  EXPECT_FALSE(reg->keyExists(RegRoot::CurrentUser, "Software\\Tarnlink"));
  EXPECT_FALSE(reg->keyExists(RegRoot::CurrentUser, "Software\\Tarnlink\\Sub"));
  EXPECT_EQ(regReadString(*reg, RegRoot::CurrentUser, "Software\\Tarn", "a"), "sibling");
  EXPECT_TRUE(reg->keyExists(RegRoot::CurrentUser, "Software"));

  EXPECT_TRUE(reg->deleteValue(RegRoot::CurrentUser, "Software\\Tarn", "missing").failed());
  EXPECT_TRUE(reg->deleteTree(RegRoot::CurrentUser, "Software\\Nothing").failed());
  regDeleteValue(*reg, "Software\\Tarn", "A");
  EXPECT_EQ(reg->getValue(RegRoot::CurrentUser, "Software\\Tarn", "a"), std::nullopt);
}

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tl-reg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegistryFile, KeepsEveryValueTypeAcrossRestarts) {
  const RegValue values[] = {RegValue::string("\xc3\x89l\xc3\xa8ve"), RegValue::expandString("%APPDATA%"),
                             RegValue::dword(5), RegValue::qword(1ull << 40),
                             RegValue::binary(std::string("\0\xff\x10", 3))};
  {
    auto reg = makeMemoryRegistry(dir_.string());
    for (size_t i = 0; i < std::size(values); ++i)
      ASSERT_TRUE(reg->setValue(RegRoot::LocalMachine, "Software\\Tarnlink", "v" + std::to_string(i), values[i]).ok());
    ASSERT_TRUE(reg->createKey(RegRoot::CurrentUser, "Software\\Empty").ok());
  }
  EXPECT_FALSE(fs::exists(dir_ / "registry.json.tmp"));
  auto reg = makeMemoryRegistry(dir_.string());
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(reg->getValue(RegRoot::LocalMachine, "software\\tarnlink", "V" + std::to_string(i)), values[i]) << i;
  EXPECT_TRUE(reg->keyExists(RegRoot::CurrentUser, "Software\\Empty"));
}

TEST_F(RegistryFile, UnreadableFileIsSetAsideNotOverwritten) {
  std::ofstream(dir_ / "registry.json") << "{not json";
  auto reg = makeMemoryRegistry(dir_.string());
  EXPECT_EQ(reg->getValue(RegRoot::LocalMachine, "Software\\Tarnlink", "Port"), std::nullopt);
  ASSERT_TRUE(fs::exists(dir_ / "registry.json.bad"));
  std::ifstream bad(dir_ / "registry.json.bad");
  std::string text((std::istreambuf_iterator<char>(bad)), {});
  EXPECT_EQ(text, "{not json");
  regWriteHKLM(*reg, "Software\\Tarnlink", "Port", "1");
  EXPECT_EQ(registryPort(*makeMemoryRegistry(dir_.string())), 1);
}

// Each native platform object has a registry of its own: what one engine or test writes is not
// what another one reads.
TEST(PlatformRegistry, EachPlatformHasItsOwn) {
  platform::headless::HeadlessPlatform a, b;
  ASSERT_NE(a.platform.registry, nullptr);
  regWriteHKLM(*a.platform.registry, "Software\\Tarnlink", "Port", "12960");
  EXPECT_EQ(registryPort(*a.platform.registry), 12960);
  EXPECT_EQ(registryPort(*b.platform.registry), 12950);
}

// The native build reads the system's version where Windows keeps its numbers, from the
// platform's own registry.
TEST(PlatformRegistry, SystemVersionFromTheVersionKey) {
  constexpr const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct Case {
    const char* what;
    std::optional<RegValue> major, minor, build;
    uint32_t wantMajor, wantMinor, wantBuild;
  } cases[] = {
      {"Windows 11", RegValue::dword(10), RegValue::dword(0), RegValue::string("22631"), 10, 0, 22631},
      {"nothing there", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
      {"not numbers", RegValue::string("ten"), RegValue::binary("\x01"), RegValue::string("22631a"), 0, 0, 0},
      {"too large", RegValue::dword(0xffffffffu), RegValue::dword(1), RegValue::string("4294967296"), 0xffffffffu,
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::headless::HeadlessPlatform host;
    Registry& reg = *host.platform.registry;
    if (c.major) {
      ASSERT_TRUE(reg.setValue(RegRoot::LocalMachine, key, "CurrentMajorVersionNumber", *c.major).ok());
    }
    if (c.minor) {
      ASSERT_TRUE(reg.setValue(RegRoot::LocalMachine, key, "CurrentMinorVersionNumber", *c.minor).ok());
    }
    if (c.build) {
      ASSERT_TRUE(reg.setValue(RegRoot::LocalMachine, key, "CurrentBuildNumber", *c.build).ok());
    }
    OsVersion v = host.platform.process->osVersion();
    EXPECT_EQ(v.major, c.wantMajor);
    EXPECT_EQ(v.minor, c.wantMinor);
    EXPECT_EQ(v.build, c.wantBuild);
  }
}

TEST(AutoStart, WritesAndDeletesTheRunValue) {
  auto reg = makeMemoryRegistry();
  const std::string exe = "C:\\Users\\Ann Lee\\Tarnlink.exe";
  ASSERT_TRUE(setAutoStart(*reg, true, exe).ok());
  auto v = reg->getValue(RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Tarnlink");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, RegType::String);
  EXPECT_EQ(regValueText(*v), "\"C:\\Users\\Ann Lee\\Tarnlink.exe\" --background");
  ASSERT_TRUE(reg->setValue(RegRoot::CurrentUser, kRunKey, "Other", RegValue::string("keep")).ok());
  ASSERT_TRUE(setAutoStart(*reg, false, exe).ok());
  EXPECT_EQ(reg->getValue(RegRoot::CurrentUser, kRunKey, kRunValue), std::nullopt);
  EXPECT_EQ(regReadString(*reg, RegRoot::CurrentUser, kRunKey, "Other"), "keep");
  // Turning it off twice is not an error.
  EXPECT_TRUE(setAutoStart(*reg, false, exe).ok());
}

TEST(AutoStart, OpenedKeyTakesStrings) {
  auto reg = makeMemoryRegistry();
  auto key = regOpen(*reg, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnlink");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(reg->keyExists(RegRoot::CurrentUser, key->path));
  ASSERT_TRUE(regSetString(*key, "DisplayVersion", "2.1.5").ok());
  EXPECT_EQ(regReadString(*reg, RegRoot::CurrentUser, key->path, "DisplayVersion"), "2.1.5");
  EXPECT_TRUE(regSetString(RegKey{}, "x", "y").failed()) << "a key never opened";
}

}  // namespace
}  // namespace tarnlink::sys

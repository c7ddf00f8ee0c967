// The pure pieces of the update work and the check-in: texts, tables and address rules.
#include <gtest/gtest.h>

#include "engine/checkin.hpp"
#include "engine/update.hpp"
#include "platform/httpclient.hpp"
#include "update/address.hpp"
#include "update/sha256.hpp"

namespace tarnlink::engine {
namespace {

// Runs the text, table and address functions behind the check-in report and the update work
// against fixed inputs and exact expected results. The tests share no state and may run in any
// order, and none of them contacts a server. Most are tables whose failure message names the input
// of the row. Some rows meet: vendorOf is given names in the form that cleanCPU leaves, and
// downloadDeadline is given the cap that downloadLimit enforces.
TEST(CheckinText, CleanCPU) {
  // The (R) and (TM) marks go in either letter case, as do the clock speed, the core count, the
  // graphics part and a leading "13th Gen". A "Gen 3" inside the name stays, the case of the
  // remaining letters is untouched, and runs of spaces shrink to one.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz", "Intel Core i7-9700K"},
      {"AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X"},
      {"13th Gen Intel(R) Core(TM) i5-13600K", "Intel Core i5-13600K"},
      {"AMD Ryzen 7 7840HS with Radeon 780M Graphics", "AMD Ryzen 7 7840HS"},
      {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "Intel Xeon E5-2680 v4"},
      {"intel(r) celeron(tm) processor n4020", "intel celeron n4020"},
      {"Snapdragon (TM) 8cx Gen 3 @ 3.0 GHz", "Snapdragon 8cx Gen 3"},
      {"  Apple   M2  ", "Apple M2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanCPU(c.in), c.out) << c.in;
}

TEST(CheckinText, VendorOf) {
  // The vendor text can decide when the name says nothing, as for "Some CPU" with "AuthenticAMD".
  // With both empty the result is still "Other", never an empty text.
  struct Case {
    const char* name;
    const char* vendor;
    const char* out;
  } cases[] = {
      {"Intel Core i7-9700K", "GenuineIntel", "Intel"},
      {"AMD Ryzen 7 5800X", "AuthenticAMD", "AMD"},
      {"Some CPU", "AuthenticAMD", "AMD"},
      {"Snapdragon 8cx Gen 3", "Qualcomm Technologies Inc", "ARM"},
      {"Virtual CPU", "ARM", "ARM"},
      {"VIA Nano", "CentaurHauls", "Other"},
      {"", "", "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(vendorOf(c.name, c.vendor), c.out) << c.name << " / " << c.vendor;
}

TEST(CheckinText, BoardMaker) {
  // Different spellings of one maker give one short name. An unknown maker is cut to 40 bytes and
  // not trimmed afterwards, so the long row ends in the space that is its 40th byte. An empty text
  // becomes "Unknown".
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"ASUSTeK COMPUTER INC.", "ASUS"},
      {"Micro-Star International Co., Ltd.", "MSI"},
      {"MSI", "MSI"},
      {"Gigabyte Technology Co., Ltd.", "Gigabyte"},
      {"ASRock", "ASRock"},
      {"Dell Inc.", "Dell"},
      {"Hewlett-Packard", "HP"},
      {"HP", "HP"},
      {"LENOVO", "Lenovo"},
      {"Acer", "Acer"},
      {"BIOSTAR Group", "Biostar"},
      {"EVGA", "EVGA"},
      {"NZXT", "NZXT"},
      {"Microsoft Corporation", "Microsoft"},
      {"Razer", "Razer"},
      {"Samsung Electronics", "Samsung"},
      {"Supermicro", "Supermicro"},
      {"A Board Maker Whose Name Runs Well Past Forty Bytes", "A Board Maker Whose Name Runs Well Past "},
      {"", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(boardMaker(c.in), c.out) << c.in;
}

TEST(CheckinText, WindowsVersion) {
  // Windows 11 still reports major version 10, so the build decides: 21999 gives 10 and 22000
  // gives 11. Any other major number is printed as it stands, and an empty display version leaves
  // no double space.
  struct Case {
    uint32_t major, build;
    const char* display;
    const char* out;
  } cases[] = {
      {10, 19045, "22H2", "Windows 10 22H2 (build 19045)"},
      {10, 19045, "", "Windows 10 (build 19045)"},
      {10, 21999, "", "Windows 10 (build 21999)"},
      {10, 22000, "21H2", "Windows 11 21H2 (build 22000)"},
      {10, 22631, "23H2", "Windows 11 23H2 (build 22631)"},
      {6, 9600, "", "Windows 6 (build 9600)"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatWindowsVersion(c.major, c.build, c.display), c.out);
}

TEST(CheckinText, CheckinURLNextToTheManifest) {
  // The last part of the manifest's path is replaced by "api/checkin", so folders before it and a
  // port are kept. An address without a scheme gives an empty result, as an empty one does.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.test/tarnlink/latest.json", "https://example.test/tarnlink/api/checkin"},
      {"http://127.0.0.1:8080/latest.json", "http://127.0.0.1:8080/api/checkin"},
      {"https://YOUR-WEBSITE/tarnlink/latest.json", ""},
      {"latest.json", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkinURL(c.in), c.out) << c.in;
}

TEST(CheckinText, ReportWithNothingCountedYet) {
  Checkin c;
  c.ID = "x";
  c.Version = "2.1.5";
  c.Mode = "portable";
  c.Sys.OS = "Windows 10 (build 19045)";
  // The literals use the delimiter j because the text contains a parenthesis followed by a quote,
  // after "build 19045", which would end a plain raw literal early. Zeros and empty texts are all
  // written, unlike in the file stream's records.
  const std::string want =
            R"j({"id":"x","v":"2.1.5","mode":"portable","sys":{"os":"Windows 10 (build 19045)","cpu":"","cpuVendor":"",)j"
            R"j("cores":0,"board":"","monitors":0},"machines":0,"online":0,"usage":{"switches":0,"filesSent":0,)j"
            R"j("bytesSent":0,"filesReceived":0,"gameLocks":0,"clipSyncs":0},"uptimeMin":0})j";
  EXPECT_EQ(checkinJSON(c), want);
}

TEST(UpdateText, CheckTime) {
  // Months count from 0, so 2 is March. Hours turn into a 12-hour clock where both 0 and 12 show
  // as 12, the first with AM and the second with PM. Minutes are padded to two digits and days are
  // not: 21 and 7 give "9:07 PM".
  struct Case {
    int mon, mday, hour, min;
    const char* out;
  } cases[] = {
      {2, 5, 21, 7, "Mar 5, 9:07 PM"}, {0, 1, 0, 0, "Jan 1, 12:00 AM"},   {11, 31, 12, 59, "Dec 31, 12:59 PM"},
      {6, 14, 11, 30, "Jul 14, 11:30 AM"},
  };
  for (const auto& c : cases) {
    // The other fields, such as the year and the weekday, stay zero, so the text has to come from
    // these four alone.
    std::tm t{};
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    EXPECT_EQ(checkTimeText(t), c.out);
  }
}

TEST(UpdateText, DownloadLimit) {
  // A size from 1 up to the cap is its own limit. Zero and negative sizes name no usable size and
  // get the cap, as does anything above it.
  struct Case {
    int64_t size, limit;
  } cases[] = {{0, kDownloadLimit},         {-5, kDownloadLimit}, {1, 1}, {123456, 123456}, {kDownloadLimit, kDownloadLimit},
               {kDownloadLimit + 1, kDownloadLimit}};
  for (const auto& c : cases) EXPECT_EQ(downloadLimit(c.size), c.limit) << c.size;
  // 0x12C is 300, and the five zeros after it multiply by 1 MiB, so the cap is 300 MiB or
  // 314,572,800 bytes.
  EXPECT_EQ(kDownloadLimit, 0x12C00000);
}

TEST(UpdateText, DownloadDeadline) {
  using std::chrono::milliseconds;
  const milliseconds tenMinutes = std::chrono::minutes(10);
  // The deadline is the longer of minTime and the time the limit takes at the given rate. The
  // 100000-byte row needs 1.5258 s and gives 1525 ms, so dividing to whole seconds first would be
  // too coarse. A rate of 0 must not be divided by and leaves minTime.
  struct Case {
    int64_t limit, rate;
    milliseconds minTime, deadline;
  } cases[] = {
      {kDownloadLimit, 65536, tenMinutes, std::chrono::seconds(4800)},  // 300 MiB at 64 KiB/s: 80 minutes
      {30 << 20, 65536, tenMinutes, tenMinutes},                        // 30 MiB takes 480 s at that rate
      {50 << 20, 65536, tenMinutes, std::chrono::seconds(800)},
      {1, 65536, tenMinutes, tenMinutes},
      {100000, 65536, milliseconds(0), milliseconds(1525)},             // whole milliseconds, rounded down
      {100000, 0, milliseconds(7), milliseconds(7)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(downloadDeadline(c.limit, c.rate, c.minTime), c.deadline) << c.limit << " at " << c.rate;
  // Ties the ten minutes and 64 KiB/s used in the rows to the defaults that UpdateEnv really has.
  EXPECT_EQ(UpdateEnv{}.downloadMinTime, tenMinutes);
  EXPECT_EQ(UpdateEnv{}.downloadMinRate, 65536);
}

TEST(UpdateText, WebAddresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.test/tarnlink/Tarnlink.exe", true},
      {"HTTP://Example.test:8080/x", true},
      {"http://user@example.test/x", true},
      {"http://[::1]:80/x", true},
      {"http://example.test", true},
      {"ftp://example.test/x", false},
      {"file:///C:/Tarnlink.exe", false},
      {"\\\\server\\share\\Tarnlink.exe", false},
      {"http://\\\\server\\share\\Tarnlink.exe", false},
      {"http:///Tarnlink.exe", false},
      {"https://", false},
      {"http://:80/x", false},
      {"http://user@/x", false},
      {"http://exa mple.test/x", false},
      {"http://example.test/x\r\nHost: other", false},
      {"http://example.test:8o/x", false},
      {"http://[::1/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::isWebAddress(c.url), c.ok) << c.url;
}

TEST(UpdateText, StatusText) {
  // The server's own reason wins when there is one. An empty reason is filled in for a known code,
  // and an unknown code stands alone without a trailing space.
  EXPECT_EQ(platform::statusText(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(platform::statusText(404, ""), "404 Not Found");
  EXPECT_EQ(platform::statusText(500, "Oops"), "500 Oops");
  EXPECT_EQ(platform::statusText(599, ""), "599");
}

TEST(UpdateText, StreamedDigestEqualsTheWholeOne) {
  std::string data(200000, '\0');
  // i * 7 alone repeats every 256 bytes and would make the 65536-byte pieces alike. Adding i / 251
  // makes them differ, so pieces hashed twice or out of order change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
  update::Sha256 h;
  // Three full pieces make 196608 bytes and the fourth holds the remaining 3392; substr stops at
  // the end of the data.
  for (size_t at = 0; at < data.size(); at += 65536) h.add(std::string_view(data).substr(at, 65536));
  EXPECT_EQ(h.hex(), update::sha256Hex(data));
  // The check above compares two ways through the same code; this known digest of empty input ties
  // them to real SHA-256.
  EXPECT_EQ(update::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(update::equalHexFold("ABCdef0123", "abcDEF0123"));
  EXPECT_FALSE(update::equalHexFold("abc", "abd"));
  // A matching beginning is not enough: the lengths must agree too.
  EXPECT_FALSE(update::equalHexFold("abc", "abcd"));
}

}  // namespace
}  // namespace tarnlink::engine

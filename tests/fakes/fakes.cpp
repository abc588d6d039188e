#include "tests/fakes/fakes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/text.h"

TempRoot::TempRoot() : m_hadRoot(getenv("VELMAR_ROOT") != nullptr) {
  if (m_hadRoot) m_oldRoot = getenv("VELMAR_ROOT");
  char tmpl[] = "/tmp/velmar-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  m_path = dir != nullptr ? dir : "/tmp";
  setenv("VELMAR_ROOT", m_path.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (m_path.rfind("/tmp/velmar-test-", 0) == 0) (void)!system(("rm -rf '" + m_path + "'").c_str());
  m_hadRoot ? setenv("VELMAR_ROOT", m_oldRoot.c_str(), 1) : unsetenv("VELMAR_ROOT");
}

std::string TempRoot::Make(const std::string& rel) const {
  std::string full = m_path + rel;
  MakeDirs(full.substr(0, full.rfind('/')).c_str());
  return full;
}

void TempRoot::Write(const std::string& rel, const std::string& text) const {
  std::ofstream(Make(rel), std::ios::binary) << text;
}

void DiscardLogFiles() {
  static TempRoot* root = nullptr;  // kept for the life of the process
  if (root != nullptr) return;
  root = new TempRoot;
  (void)!symlink("/dev/null", root->Make("/var/log/velmar/velmar.log").c_str());
  (void)!symlink("/dev/null", root->Make("/var/log/velmar/user.log").c_str());
}

std::string ReadWholeFile(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

PartEntry_t FakeStatus::Entry(int type, const std::string& path) {
  PartEntry_t e{};
  e.type = type;
  CopyText(e.path, sizeof(e.path), path.c_str());
  return e;
}

static void Fill(PartStatus_t* list, const std::vector<PartEntry_t>& entries) {
  for (const PartEntry_t& e : entries) {
    if (list->count < 8) list->part[list->count++] = e;
  }
}

int FakeStatus::GetStatus(STATUS_E which, void* buf) {
  std::lock_guard<std::mutex> g(mutex);
  memset(buf, 0, StatusRecordSize(which));
  if (failing[which]) return -1;
  uint8_t* b = static_cast<uint8_t*>(buf);
  auto put32 = [](uint8_t* p, int32_t v) { return memcpy(p, &v, 4), 0; };
  switch (which) {
    case STATUS_RECORDER:
      return put32(b + 128, recorderStatus);
    case STATUS_MCU_VERSION:
      return CopyText(reinterpret_cast<char*>(b), 64, mcuVersion.c_str()), 0;
    case STATUS_DEVICE:
      return put32(b, deviceType);
    case STATUS_NETWORK:
      return put32(b, networkLink);
    case STATUS_DISK:
      for (size_t i = 0; i < disks.size() && i < 8; ++i) {
        put32(b + 4 + 12 * i, disks[i].id);
        put32(b + 12 + 12 * i, disks[i].present);
      }
      return put32(b, static_cast<int32_t>(std::min<size_t>(disks.size(), 8)));
    case STATUS_PART_LIST_A:
    case STATUS_PART_LIST_B:
    case STATUS_PART_LIST_C:
      Fill(static_cast<PartStatus_t*>(buf), partLists[which]);
      return 0;
    default:
      return -1;
  }
}

int FakeStatus::SetStatus(STATUS_E which, void* buf) {
  std::lock_guard<std::mutex> g(mutex);
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  const UpgradeNotify_t* n = static_cast<const UpgradeNotify_t*>(buf);
  if (which == STATUS_NETWORK) return networkSets.emplace_back(b, b + kStatusNetworkSize), 0;
  if (which != STATUS_UPGRADE) return -1;
  upgrades.push_back(std::to_string(n->code) + " " + std::string(n->path, n->length));
  return 0;
}

int FakeStatus::GetDiskForCommUsage(LOG_STATUS_E usage, PartStatus_t* list) {
  std::lock_guard<std::mutex> g(mutex);
  memset(list, 0, sizeof(*list));
  Fill(list, mounts[usage]);
  return 0;
}

std::vector<FakeBus::Event> FakeBus::Events(EVENT_E event) const {
  std::lock_guard<std::mutex> g(m_mutex);
  std::vector<Event> out;
  std::copy_if(m_events.begin(), m_events.end(), std::back_inserter(out),
               [event](const Event& e) { return e.event == event; });
  return out;
}

int FakeShell::Run(const char* command, int seconds) {
  std::unique_lock<std::mutex> g(m_mutex);
  m_commands.emplace_back(command, seconds);
  g.unlock();
  if (mustBeFree != nullptr) {
    auto got = std::make_shared<std::atomic<bool>>(false);
    std::thread([lock = mustBeFree, got] {  // ends once the holder lets go
      lock->Lock();
      lock->Unlock();
      *got = true;
    })
        .detach();
    for (int i = 0; i < 30000 && !*got; ++i) usleep(1000);  // a generous deadline, not a window
    m_lockedRuns += *got ? 0 : 1;
  }
  if (onCommand) onCommand(command);
  return 0;
}

std::vector<std::string> FakeShell::Lines() const {
  std::lock_guard<std::mutex> g(m_mutex);
  std::vector<std::string> out;
  for (auto& c : m_commands) out.push_back(c.first + " @" + std::to_string(c.second));
  return out;
}

int FakeShell::Count(const std::string& part) const {
  std::lock_guard<std::mutex> g(m_mutex);
  int n = 0;
  for (auto& c : m_commands) n += c.first.find(part) != std::string::npos;
  return n;
}

namespace {

// A reader of FakeRecording::current; a read handle is the index of the next frame and the
// number of frames delivered since the read started.
class FakeReadDisk : public CReadDisk {
  using Handle = std::pair<size_t, int>;

 public:
  FakeReadDisk() { ++Rec()->created; }
  ~FakeReadDisk() override { ++Rec()->destroyed; }
  int Init(PartAccess_t* access) override { return Rec()->inits.push_back(*access), 0; }
  void* StartRead(int, RecordItem_t* item) override {
    Rec()->starts.push_back(*item);
    return Position(new Handle, item->start_time);
  }
  int GetInfo(EncodeParam_t* param, RecordItem_t*, int) override {
    return Rec()->failGetInfo ? -1 : (*param = Rec()->param, 0);
  }
  int ReadFrame(void* handle, FrameInfo_t* info, void** data) override {
    Handle* h = static_cast<Handle*>(handle);
    if (h == nullptr || h->first >= Rec()->frames.size()) return -1;
    if (Rec()->failAfter >= 0 && h->second++ >= Rec()->failAfter) return -1;
    const FakeFrame& f = Rec()->frames[h->first++];
    ++Rec()->reads;
    *info = {f.time_us, f.type, 0, static_cast<uint32_t>(f.data.size()), 0, {}};
    *data = malloc(f.data.size() + 1);
    if (!f.data.empty()) memcpy(*data, f.data.data(), f.data.size());
    return 0;
  }
  int SeekTime(void* handle, long* seconds) override {
    return Position(static_cast<Handle*>(handle), *seconds), 0;
  }
  int StopRead(void* handle) override {
    delete static_cast<Handle*>(handle);
    return ++Rec()->stops, 0;
  }
  int Quit() override { return ++Rec()->quits, 0; }

 private:
  // Moves h to the first frame at or after seconds.
  Handle* Position(Handle* h, long seconds) {
    uint64_t us = seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000000u;
    const std::vector<FakeFrame>& frames = Rec()->frames;
    auto at = std::find_if(frames.begin(), frames.end(),
                           [us](const FakeFrame& f) { return f.time_us >= us; });
    *h = {static_cast<size_t>(at - frames.begin()), 0};
    return h;
  }
  static FakeRecording* Rec() { return FakeRecording::current; }
};

}  // namespace

CFtpClient* TestEnv::NewFtpClient() {
  return FakeFtpClient::script != nullptr ? new FakeFtpClient() : target()->NewFtpClient();
}

CReadDisk* TestEnv::NewReadDisk() {
  return FakeRecording::current != nullptr ? new FakeReadDisk : target()->NewReadDisk();
}

const char kTestKeyA[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEICzczMxd3Bh3qOri11y9D/jn9uwCxvXs/YklEQ6akYto\n"
    "-----END PRIVATE KEY-----\n";
const char kTestPubA[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAO35caWp5Eei2ZXJmB1+UoOTY0jyZnjXenr8tKw0FDb4=\n"
    "-----END PUBLIC KEY-----\n";
const char kTestKeyB[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJJ5MXLQTEZpseso7//GCdfoNobZDq/7I3ixLlEb0JeD\n"
    "-----END PRIVATE KEY-----\n";
const char kTestPubB[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAzDrr8JbgudRmgnor5bUMVAFEU9thjev5wX6cE/vK60Y=\n"
    "-----END PUBLIC KEY-----\n";
const char kTestKeyEc[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgtsbRPqBduX80WLOE\n"
    "imjh0Ygot726w1gET6RzyEwlcSqhRANCAARKtnDI2ffndQWvzxOn8uznZqQyZjyW\n"
    "y88QrCPJphSqzge3TbZwm9onu6zt/lXf4XQfh7VK+z8mNTE4Dflu41vn\n"
    "-----END PRIVATE KEY-----\n";
const char kTestPubEc[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESrZwyNn353UFr88Tp/Ls52akMmY8\n"
    "lsvPEKwjyaYUqs4Ht022cJvaJ7us7f5V3+F0H4e1Svs/JjUxOA35buNb5w==\n"
    "-----END PUBLIC KEY-----\n";

// velmarctl: builds velmar's requests from named options and sends them on the event bus, or
// watches the bus for heartbeats and task status events. The sandbox root is VELMAR_ROOT,
// as for the service. It is part of the velmar program (core/main.cpp starts it by name).
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ftp_upload_interface.h"
#include "core/request_codec.h"
#include "core/velmarctl_main.h"
#include "platform/byteorder.h"
#include "platform/evbus.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "tools/velmarctl/report.h"
#include "upload/ftp_records.h"
#include "upload/task_status.h"

namespace {

const char kUsage[] =
    "usage: velmarctl COMMAND [options]\n"
    "commands:\n"
    "  upload   queue an upload task (event 22, code 0x700)\n"
    "  trans    transfer control of a recording sequence number (code 0x701)\n"
    "  server   switch the maintenance server at once (code 0x708)\n"
    "  command  run a local command file (event 16)\n"
    "  watch    print heartbeats and task status events\n"
    "  status   what velmar is doing: disk, queue, the task being sent, notable log lines\n"
    "  queue    the queued tasks of every disk's database, in order\n"
    "'velmarctl COMMAND --help' describes each command.\n";

const char kUploadUsage[] =
    "usage: velmarctl upload (--file PATH | --recording NAME) --server URL --seq N\n"
    "                        [--dir DIR] [--name NAME] [--net LINKS] [--delete] [--trans on|off]\n"
    "  --file PATH        a plain file (type 0), at most 127 characters\n"
    "  --recording NAME   a recording (type 1) named /CCCC_FFFFFFFF_P_START_END_TYPE_SIZE.avi\n"
    "  --server URL       ftp://user:password@host:port/path (%XX escapes allowed in user and\n"
    "                     password; host in [ ] for IPv6; port 21 when left out)\n"
    "  --seq N            sequence number (0..4294967295)\n"
    "  --dir DIR          directory on the server below the server path (default: none)\n"
    "  --name NAME        file name on the server (default: the local file's base name)\n"
    "  --net LINKS        allowed links: a bit mask 0..7, or names joined by ',': 1, 2, 4\n"
    "                     (default 7: any link)\n"
    "  --delete           remove the local file once the task is complete\n"
    "  --trans on|off     start with transfer on (default) or off\n";

const char kTransUsage[] =
    "usage: velmarctl trans on|off|delete --seq N\n"
    "  switches the transfer of the recordings of sequence number N (0..65535) on or off,\n"
    "  or deletes them\n";

const char kServerUsage[] =
    "usage: velmarctl server --server URL\n"
    "  makes URL (ftp://user:password@host:port/path) the maintenance server at once\n";

const char kCommandUsage[] =
    "usage: velmarctl command --file PATH\n"
    "  asks velmar to read and run the command file at PATH (a path on the recorder)\n";

const char kWatchUsage[] =
    "usage: velmarctl watch [--count N] [--seconds S]\n"
    "  prints each heartbeat (event 6) and task status event (event 22, code 0x702) on one\n"
    "  line, until interrupted, N of them were printed or S seconds passed; once a second\n"
    "  also the progress of the send under way (a bar on a terminal) and new refusals and\n"
    "  give-ups\n";

[[noreturn]] void Fail(const char* fmt, const char* arg = "") {
  fprintf(stderr, "velmarctl: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n");
  exit(2);
}

// A decimal number 0..max: digits only (no sign, blanks, base prefix), no overflow.
bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long* out) {
  if (text == nullptr || !isdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void PutText(char* field, size_t cap, const std::string& value, const char* what) {
  if (value.size() >= cap) {
    fprintf(stderr, "velmarctl: %s is longer than %zu characters\n", what, cap - 1);
    exit(2);
  }
  CopyText(field, cap, value.c_str());
}

// ftp://user:password@host:port/path into a server block.
UserDefServerSet_t ParseServerUrl(const char* url) {
  std::string s = url != nullptr ? url : "";
  if (s.rfind("ftp://", 0) != 0) Fail("--server must look like ftp://user:password@host:port/path");
  s = s.substr(6);
  size_t slash = s.find('/');
  std::string path = slash == std::string::npos ? "" : s.substr(slash);
  std::string authority = s.substr(0, slash);
  size_t at = authority.rfind('@');
  std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at);
  std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  size_t colon = userinfo.find(':');
  std::string user = PercentDecode(userinfo.substr(0, colon));
  std::string password =
      colon == std::string::npos ? "" : PercentDecode(userinfo.substr(colon + 1));
  std::string host;
  std::string port = "21";
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) Fail("--server: unterminated [ in host");
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') Fail("--server: bad port");
      port = hostport.substr(close + 2);
    }
  } else {
    size_t pc = hostport.rfind(':');
    host = hostport.substr(0, pc);
    if (pc != std::string::npos) port = hostport.substr(pc + 1);
  }
  if (host.empty()) Fail("--server: no host in %s", url);
  unsigned long long portNo = 0;
  if (!ParseUnsigned(port.c_str(), 65535, &portNo) || portNo == 0) {
    Fail("--server: the port must be a decimal number 1..65535: %s", port.c_str());
  }
  UserDefServerSet_t server{};
  server.port = static_cast<uint16_t>(portNo);
  PutText(server.host, sizeof(server.host), host, "the host");
  PutText(server.user, sizeof(server.user), user, "the user");
  PutText(server.password, sizeof(server.password), password, "the password");
  PutText(server.path, sizeof(server.path), path, "the server path");
  return server;
}

uint8_t ParseNet(const char* text) {
  unsigned long long mask = 0;
  if (ParseUnsigned(text, 7, &mask)) return static_cast<uint8_t>(mask);
  uint8_t bits = 0;
  std::string s = text;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma - start);
    if (item == "1" || item == "2" || item == "4") {
      bits |= static_cast<uint8_t>(atoi(item.c_str()));
    } else {
      Fail("--net takes a mask 0..7 or links 1, 2, 4 joined by ',': %s", text);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return bits;
}

// A request counts as sent only when velmar's own socket took it; other receivers of the same
// event (a watch) say nothing about that.
int Send(EVENT_E event, const uint8_t* payload, int len) {
  if (DistributeEventTo(kRequestSocket, event, len, const_cast<uint8_t*>(payload)) != 1) {
    fprintf(stderr,
            "velmarctl: velmar did not take the request (event %u) under %s: not running, or "
            "busy for over 2 s\n",
            static_cast<unsigned>(event),
            getenv("VELMAR_ROOT") != nullptr ? getenv("VELMAR_ROOT") : "/");
    return 1;
  }
  return 0;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

int Upload(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return fputs(kUploadUsage, stdout), 0;
  static option opts[] = {{"file", 1, nullptr, 'f'},   {"recording", 1, nullptr, 'r'},
                          {"server", 1, nullptr, 's'}, {"seq", 1, nullptr, 'q'},
                          {"dir", 1, nullptr, 'd'},    {"name", 1, nullptr, 'n'},
                          {"net", 1, nullptr, 'N'},    {"delete", 0, nullptr, 'D'},
                          {"trans", 1, nullptr, 't'},  {nullptr, 0, nullptr, 0}};
  ftpFileInfo_t task{};
  task.valid = 1;
  task.trans = 1;
  task.net = 7;
  const char* file = nullptr;
  const char* name = nullptr;
  bool haveServer = false, haveSeq = false;
  int c;
  while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    unsigned long long v = 0;
    switch (c) {
      case 'f':
        file = optarg;
        task.type = 0;
        break;
      case 'r':
        file = optarg;
        task.type = 1;
        break;
      case 's':
        task.server = ParseServerUrl(optarg);
        haveServer = true;
        break;
      case 'q':
        if (!ParseUnsigned(optarg, 0xFFFFFFFFull, &v)) {
          Fail("--seq takes a decimal number 0..4294967295: %s", optarg);
        }
        task.seq = static_cast<uint32_t>(v);
        haveSeq = true;
        break;
      case 'd':
        PutText(task.fileDir, sizeof(task.fileDir), optarg, "--dir");
        break;
      case 'n':
        name = optarg;
        break;
      case 'N':
        task.net = ParseNet(optarg);
        break;
      case 'D':
        task.delAfterUpload = 1;
        break;
      case 't':
        if (strcmp(optarg, "on") != 0 && strcmp(optarg, "off") != 0)
          Fail("--trans takes on or off");
        task.trans = strcmp(optarg, "on") == 0 ? 1 : 0;
        break;
      default:
        fputs(kUploadUsage, stderr);
        return 2;
    }
  }
  if (optind != argc) Fail("unexpected argument %s", argv[optind]);
  if (file == nullptr || !haveServer || !haveSeq) {
    fputs(kUploadUsage, stderr);
    Fail("upload needs --file or --recording, --server and --seq");
  }
  PutText(task.fullName, sizeof(task.fullName), file, "the local path");
  if (name == nullptr) {
    name = strrchr(file, '/') != nullptr ? strrchr(file, '/') + 1 : file;
  }
  if (*name == '\0') Fail("no file name for the server; give --name");
  PutText(task.fileName, sizeof(task.fileName), name, "--name");

  uint8_t payload[8 + kTaskRecordSize] = {};
  StoreLE32(payload, kCodeNewTask);
  StoreLE32(payload + 4, kTaskRecordSize);
  EncodeTaskRecord(task, payload + 8);
  return Send(EVENT_FILE_UPLOAD, payload, sizeof(payload));
}

int Trans(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return fputs(kTransUsage, stdout), 0;
  if (argc < 2) return fputs(kTransUsage, stderr), 2;
  uint8_t ctr;
  if (strcmp(argv[1], "off") == 0)
    ctr = 0;
  else if (strcmp(argv[1], "on") == 0)
    ctr = 1;
  else if (strcmp(argv[1], "delete") == 0)
    ctr = 2;
  else
    Fail("trans takes on, off or delete, not %s", argv[1]);
  static option opts[] = {{"seq", 1, nullptr, 'q'}, {nullptr, 0, nullptr, 0}};
  optind = 2;
  unsigned long long seq = 0;
  bool haveSeq = false;
  int c;
  while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    if (c != 'q') return fputs(kTransUsage, stderr), 2;
    if (!ParseUnsigned(optarg, 0xFFFF, &seq)) {
      Fail("--seq takes a decimal number 0..65535: %s", optarg);
    }
    haveSeq = true;
  }
  if (!haveSeq || optind != argc) Fail("usage: velmarctl trans on|off|delete --seq N");
  uint8_t payload[kTransferRequestSize];
  size_t size = EncodeTransferRequest({ctr, static_cast<uint16_t>(seq)}, payload);
  return Send(EVENT_FILE_UPLOAD, payload, static_cast<int>(size));
}

// The value of the one option --name that a command takes (the last one given); fails with
// usage for anything else or when it is missing.
const char* OnlyOption(int argc, char** argv, const char* name, const char* usage) {
  option opts[] = {{name, 1, nullptr, 'o'}, {nullptr, 0, nullptr, 0}};
  const char* value = nullptr;
  int c;
  while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    if (c != 'o') Fail(usage);
    value = optarg;
  }
  if (value == nullptr || optind != argc) Fail(usage);
  return value;
}

int Server(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return fputs(kServerUsage, stdout), 0;
  const char* url = OnlyOption(argc, argv, "server", "usage: velmarctl server --server URL");
  UserDefServerSet_t server = ParseServerUrl(url);
  uint8_t payload[kServerRequestSize];
  size_t size = EncodeServerRequest(server, payload);
  return Send(EVENT_FILE_UPLOAD, payload, static_cast<int>(size));
}

int Command(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return fputs(kCommandUsage, stdout), 0;
  const char* path = OnlyOption(argc, argv, "file", "usage: velmarctl command --file PATH");
  size_t len = strlen(path);
  if (len + 1 > static_cast<size_t>(kEventPayloadMax - 4)) Fail("the path is too long");
  std::string payload(4 + len + 1, '\0');
  memcpy(&payload[4], path, len);
  return Send(EVENT_REMOTE_CMD, reinterpret_cast<const uint8_t*>(payload.data()),
              static_cast<int>(payload.size()));
}

std::atomic<bool> g_stop{false};
std::atomic<int> g_printed{0};
CLock g_printMutex;

void OnSignal(int) { g_stop = true; }

// One line per heartbeat ("heartbeat value=V service=velmar") and per task status event
// ("task-status seq=N status=S"); the requests other clients send on event 22 and anything
// malformed are passed over and not counted.
int PrintEvent(int, sockaddr_un*, unsigned*, char* msg, int len, void*) {
  uint8_t payload[kEventPayloadMax + 1] = {};
  EVENT_E event;
  int reserved = 0;
  int n = ParseRecvEvent(reinterpret_cast<unsigned char*>(msg), len, &event, &reserved, payload);
  if (n < 0) return -1;
  CAutoLock guard(&g_printMutex);
  if (event == EVENT_HEARTBEAT) {
    char name[65];
    CopyField(name, sizeof(name), reinterpret_cast<char*>(payload + 4), 64);
    printf("heartbeat value=%d service=%s\n", static_cast<int32_t>(LoadLE32(payload)), name);
  } else if (event == EVENT_FILE_UPLOAD && LoadLE32(payload) == kCodeTaskStatus) {
    printf("task-status seq=%u status=%u\n", LoadLE16(payload + 10), payload[9]);
  } else {
    return 0;
  }
  fflush(stdout);
  ++g_printed;
  return 0;
}

int Watch(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return fputs(kWatchUsage, stdout), 0;
  static option opts[] = {
      {"count", 1, nullptr, 'c'}, {"seconds", 1, nullptr, 's'}, {nullptr, 0, nullptr, 0}};
  unsigned long long count = 0, seconds = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    unsigned long long* target = c == 'c' ? &count : (c == 's' ? &seconds : nullptr);
    if (target == nullptr) return fputs(kWatchUsage, stderr), 2;
    if (!ParseUnsigned(optarg, 1u << 30, target)) {
      Fail(c == 'c' ? "--count takes a decimal number 0..1073741824: %s"
                    : "--seconds takes a decimal number 0..1073741824: %s",
           optarg);
    }
  }
  if (optind != argc) Fail("unexpected argument %s", argv[optind]);
  char name[64];
  snprintf(name, sizeof(name), "/tmp/velmarctl.watch.%d", static_cast<int>(getpid()));
  void* listener = StartUnixDomainListen(name, PrintEvent, nullptr);
  if (listener == nullptr) Fail("cannot listen on %s", name);
  RegisterEventReciever(name, (1LL << EVENT_HEARTBEAT) | (1LL << EVENT_FILE_UPLOAD));
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  for (unsigned long long tenths = 0; !g_stop; ++tenths) {
    if (count > 0 && static_cast<unsigned long long>(g_printed.load()) >= count) break;
    if (seconds > 0 && tenths >= seconds * 10) break;
    if (tenths % 10 == 0) {
      CAutoLock guard(&g_printMutex);
      PrintStateChanges();
    }
    usleep(100000);
  }
  UnregisterEventReciever(name);
  StopUnixDomainListen(listener);
  return (count > 0 && static_cast<unsigned long long>(g_printed.load()) < count) ? 1 : 0;
}

}  // namespace

int VelmarctlMain(int argc, char** argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return fputs(kUsage, stdout), 0;
  if (cmd == "upload") return Upload(argc - 1, argv + 1);
  if (cmd == "trans") return Trans(argc - 1, argv + 1);
  if (cmd == "server") return Server(argc - 1, argv + 1);
  if (cmd == "command") return Command(argc - 1, argv + 1);
  if (cmd == "watch") return Watch(argc - 1, argv + 1);
  if (cmd == "status") return StatusCommand(argc - 1, argv + 1);
  if (cmd == "queue") return QueueCommand(argc - 1, argv + 1);
  fprintf(stderr, "velmarctl: unknown command %s\n%s", cmd.c_str(), kUsage);
  return 2;
}

// The DNS-SD module: browsing and resolving through avahi-daemon, built as
// libcgirelay_dnssd.so and loaded only when a request asks for a service.
//
// Threads: every Avahi call runs on one worker thread per browser, which
// owns the Avahi client and its poll loop. Creating the client, the browser
// or a resolver are blocking D-Bus calls (a frozen daemon holds them for
// about 25 s, a frozen bus without end), so the caller's thread never makes
// one: it hands commands to the worker, and leaves a worker that overstays
// behind. The caller's thread is the only one that touches Browser and
// Service records and runs the callbacks; the two threads share only the Hub
// and Worker records below, under the Hub's one mutex.
//
// The worker wakes the caller's thread through two pipes: one readable while
// reports wait for delivery, which the caller watches as a source of its run
// loop (DeliverNext delivers them), and one for answers to its commands (the
// search started, the resolve started, the worker is done), which the
// caller waits for with the wait it gave (UseWait): the gateway's run loop,
// which also ends when the request is ending. No wait of this module blocks
// the caller's thread in a loop of its own.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dnssd.h"

namespace dnssd {
namespace {

using Clock = std::chrono::steady_clock;

// How long Invalidate waits for the worker to free its Avahi objects before
// leaving it behind (never past the browser's deadline). Freeing takes a few
// D-Bus round trips of a millisecond each with a healthy daemon.
constexpr auto kCleanupWait = std::chrono::seconds(2);

Clock::duration Seconds(double s) {
  if (!(s > 0)) return Clock::duration::zero();
  if (s > 1e6) s = 1e6;  // keeps the time point arithmetic far from overflow
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Which service: what Avahi needs to resolve it.
struct Identity {
  AvahiIfIndex iface = AVAHI_IF_UNSPEC;
  AvahiProtocol proto = AVAHI_PROTO_UNSPEC;
  std::string name, type, domain;
};

// A report from a worker, waiting to be delivered by Run.
struct Event {
  enum Kind { kBrowse, kResolve } kind = kBrowse;
  uint64_t browserId = 0;
  uint64_t serviceId = 0;   // kResolve: the service resolved
  unsigned flags = 0;       // kBrowse
  bool hasService = false;  // kBrowse: false for an error report
  Identity who;             // kBrowse
  Error error;
  std::vector<std::string> addresses;  // kResolve: socket addresses found
};

struct Command {
  uint64_t serviceId = 0;
  Identity who;
  double timeoutSeconds = 0;
};

// State shared between the caller's thread and one worker, guarded by
// Hub::m. Owned jointly (shared_ptr) so that a worker left behind keeps it.
struct Worker {
  uint64_t browserId = 0;
  std::string type, domain;
  AvahiSimplePoll* poll = nullptr;  // while the worker's loop exists
  bool startDone = false, started = false;
  int startError = 0;
  std::deque<Command> commands;
  std::map<uint64_t, int> resolveReplies;  // serviceId -> 0 or Avahi error
  bool quit = false, done = false;
};

// A pipe that wakes the caller's thread: at most one byte is in it, and it
// is read empty by the caller under Hub::m before it looks again.
struct Wakeup {
  int fds[2] = {-1, -1};
  bool armed = false;  // a byte is in the pipe
};

struct Hub {
  std::mutex m;
  std::deque<Event> events;
  Wakeup reports;  // readable while events may wait for Deliver
  Wakeup answers;  // readable after Worker state changed for a waiting caller
};

bool MakeWakeup(Wakeup* w) { return pipe2(w->fds, O_CLOEXEC | O_NONBLOCK) == 0; }

// Hub::m held.
void Wake(Wakeup& w) {
  if (w.armed || w.fds[1] < 0) return;
  const char c = 0;
  w.armed = write(w.fds[1], &c, 1) == 1;
}

// Hub::m held.
void Drain(Wakeup& w) {
  char buf[16];
  if (w.fds[0] >= 0) {
    while (read(w.fds[0], buf, sizeof buf) > 0) {
    }
  }
  w.armed = false;
}

// Never destroyed: a worker left behind may still use it while the process
// runs its exit handlers.
Hub& TheHub() {
  static Hub* hub = [] {
    Hub* h = new Hub;
    if (!MakeWakeup(&h->reports) || !MakeWakeup(&h->answers)) h->reports.fds[0] = -1;
    return h;
  }();
  return *hub;
}

void Post(Event ev) {
  Hub& h = TheHub();
  std::lock_guard<std::mutex> lk(h.m);
  h.events.push_back(std::move(ev));
  Wake(h.reports);
}

// ---------------------------------------------------------------- worker

struct WorkerLoop;

struct PendingResolve {
  WorkerLoop* loop = nullptr;
  uint64_t serviceId = 0;
  AvahiServiceResolver* resolver = nullptr;
  AvahiTimeout* timeout = nullptr;
};

struct WorkerLoop {
  std::shared_ptr<Worker> w;
  AvahiSimplePoll* sp = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::map<uint64_t, std::unique_ptr<PendingResolve>> resolves;
};

std::string SocketAddress(const AvahiAddress* a, uint16_t port) {
  if (a->proto == AVAHI_PROTO_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr, &a->data.ipv4.address, 4);
    return std::string(reinterpret_cast<const char*>(&sin), sizeof sin);
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    std::memcpy(&sin6.sin6_addr, a->data.ipv6.address, 16);
    return std::string(reinterpret_cast<const char*>(&sin6), sizeof sin6);
  }
  return {};
}

// Ends one resolve: posts its report and frees the resolver and its timer.
void FinishResolve(WorkerLoop* loop, uint64_t serviceId, Event ev) {
  auto it = loop->resolves.find(serviceId);
  if (it == loop->resolves.end()) return;
  PendingResolve* p = it->second.get();
  if (p->timeout) avahi_simple_poll_get(loop->sp)->timeout_free(p->timeout);
  if (p->resolver) avahi_service_resolver_free(p->resolver);
  loop->resolves.erase(it);
  ev.kind = Event::kResolve;
  ev.browserId = loop->w->browserId;
  ev.serviceId = serviceId;
  Post(std::move(ev));
}

void OnResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
               const char*, const char*, const char*, const char*, const AvahiAddress* a,
               uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
  auto* p = static_cast<PendingResolve*>(userdata);
  Event ev;
  if (event == AVAHI_RESOLVER_FOUND && a) {
    std::string sa = SocketAddress(a, port);
    if (!sa.empty()) ev.addresses.push_back(std::move(sa));
  } else {
    ev.error = {kErrorDomainAvahi, avahi_client_errno(p->loop->client)};
    if (ev.error.error == 0) ev.error.error = AVAHI_ERR_FAILURE;
  }
  FinishResolve(p->loop, p->serviceId, std::move(ev));
}

void OnResolveTimeout(AvahiTimeout*, void* userdata) {
  auto* p = static_cast<PendingResolve*>(userdata);
  Event ev;
  ev.error = {kErrorDomainAvahi, AVAHI_ERR_TIMEOUT};
  FinishResolve(p->loop, p->serviceId, std::move(ev));
}

void OnBrowse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
              AvahiLookupResultFlags, void* userdata) {
  auto* loop = static_cast<WorkerLoop*>(userdata);
  Event ev;
  ev.kind = Event::kBrowse;
  ev.browserId = loop->w->browserId;
  switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE:
      ev.hasService = true;
      ev.flags = event == AVAHI_BROWSER_REMOVE ? kFlagRemove : 0;
      ev.who = {iface, proto, name ? name : "", type ? type : "", domain ? domain : ""};
      break;
    case AVAHI_BROWSER_FAILURE:
      ev.error = {kErrorDomainAvahi, avahi_client_errno(avahi_service_browser_get_client(b))};
      break;
    default:  // "all for now" and "cache exhausted" carry nothing to report
      return;
  }
  Post(std::move(ev));
}

// The daemon going away is reported through the browser's failure.
void OnClient(AvahiClient*, AvahiClientState, void*) {}

void StartResolve(WorkerLoop* loop, const Command& c) {
  auto p = std::make_unique<PendingResolve>();
  p->loop = loop;
  p->serviceId = c.serviceId;
  int result = 0;
  if (loop->resolves.count(c.serviceId)) {
    result = AVAHI_ERR_BAD_STATE;  // one resolve of a service at a time
  } else {
    p->resolver =
        avahi_service_resolver_new(loop->client, c.who.iface, c.who.proto, c.who.name.c_str(),
                                   c.who.type.c_str(), c.who.domain.c_str(), AVAHI_PROTO_INET,
                                   static_cast<AvahiLookupFlags>(0), OnResolve, p.get());
    if (!p->resolver) {
      result = avahi_client_errno(loop->client);
      if (result == 0) result = AVAHI_ERR_FAILURE;
    } else {
      timeval tv;
      avahi_elapse_time(&tv, static_cast<unsigned>(std::max(0.0, c.timeoutSeconds) * 1000), 0);
      p->timeout = avahi_simple_poll_get(loop->sp)->timeout_new(avahi_simple_poll_get(loop->sp),
                                                                &tv, OnResolveTimeout, p.get());
      loop->resolves[c.serviceId] = std::move(p);
    }
  }
  Hub& h = TheHub();
  std::lock_guard<std::mutex> lk(h.m);
  loop->w->resolveReplies[c.serviceId] = result;
  Wake(h.answers);
}

void WorkerMain(std::shared_ptr<Worker> w) {
  Hub& h = TheHub();
  WorkerLoop loop;
  loop.w = w;
  auto answerStart = [&](bool ok, int error) {
    std::lock_guard<std::mutex> lk(h.m);
    w->startDone = true;
    w->started = ok;
    w->startError = error;
    Wake(h.answers);
  };
  loop.sp = avahi_simple_poll_new();
  if (!loop.sp) {
    answerStart(false, AVAHI_ERR_NO_MEMORY);
  } else {
    {
      std::lock_guard<std::mutex> lk(h.m);
      w->poll = loop.sp;
    }
    int error = 0;
    loop.client = avahi_client_new(avahi_simple_poll_get(loop.sp), static_cast<AvahiClientFlags>(0),
                                   OnClient, nullptr, &error);
    if (!loop.client) {
      answerStart(false, error ? error : AVAHI_ERR_FAILURE);
    } else {
      loop.browser = avahi_service_browser_new(loop.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                               w->type.c_str(), w->domain.c_str(),
                                               static_cast<AvahiLookupFlags>(0), OnBrowse, &loop);
      if (!loop.browser) {
        error = avahi_client_errno(loop.client);
        answerStart(false, error ? error : AVAHI_ERR_FAILURE);
      } else {
        answerStart(true, 0);
        for (;;) {
          std::deque<Command> commands;
          {
            std::lock_guard<std::mutex> lk(h.m);
            if (w->quit) break;
            commands.swap(w->commands);
          }
          for (const Command& c : commands) StartResolve(&loop, c);
          // Sleeps until Avahi has something or the caller wakes it.
          if (avahi_simple_poll_iterate(loop.sp, -1) != 0) break;
        }
      }
    }
    const AvahiPoll* api = avahi_simple_poll_get(loop.sp);
    for (auto& [id, p] : loop.resolves) {
      if (p->timeout) api->timeout_free(p->timeout);
      if (p->resolver) avahi_service_resolver_free(p->resolver);
    }
    loop.resolves.clear();
    if (loop.browser) avahi_service_browser_free(loop.browser);
    if (loop.client) avahi_client_free(loop.client);
    {
      std::lock_guard<std::mutex> lk(h.m);
      w->poll = nullptr;
    }
    avahi_simple_poll_free(loop.sp);
  }
  std::lock_guard<std::mutex> lk(h.m);
  w->done = true;
  Wake(h.answers);
}

}  // namespace

// ---------------------------------------------------------------- caller side

struct Service {
  Browser* browser = nullptr;
  uint64_t id = 0;
  Identity who;
  ResolveCallback callback = nullptr;
  void* info = nullptr;
  bool inCallback = false;
  bool resolved = false;
  std::vector<std::string> addressing;
};

struct Browser {
  uint64_t id = 0;
  BrowseCallback callback = nullptr;
  void* info = nullptr;
  Clock::time_point deadline;
  std::shared_ptr<Worker> worker;
  std::vector<std::unique_ptr<Service>> services;
  bool inCallback = false;
  bool invalidated = false;
};

namespace {

// Without a wait from the caller: one poll(2) of the descriptor.
bool PollReadable(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  const double ms = seconds > 1e6 ? 1e9 : seconds * 1000.0;
  return poll(&p, 1, ms > 0 ? static_cast<int>(ms) + 1 : 0) > 0;
}

// Caller's thread only.
std::vector<Browser*> gBrowsers;
uint64_t gNextId = 1;
WaitReadable gWait = PollReadable;

// Waits, with Hub::m held through lk, until done() holds or until has
// passed; the caller's wait may end sooner (the request is ending), which
// counts as until. True when done() holds.
template <class Done>
bool WaitForAnswer(std::unique_lock<std::mutex>& lk, Clock::time_point until, Done done) {
  Hub& h = TheHub();
  for (;;) {
    if (done()) return true;
    const Clock::duration left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // Emptied under the lock after done() was seen false: an answer that
    // comes from now on refills it, and the wait below sees it.
    Drain(h.answers);
    lk.unlock();
    const bool woken = gWait(h.answers.fds[0], std::chrono::duration<double>(left).count());
    lk.lock();
    if (!woken) return done();
  }
}

Browser* FindBrowser(uint64_t id) {
  for (Browser* b : gBrowsers) {
    if (b->id == id) return b;
  }
  return nullptr;
}

Service* FindService(Browser* b, uint64_t id) {
  for (auto& s : b->services) {
    if (s->id == id) return s.get();
  }
  return nullptr;
}

void WakeWorker(Worker* w) {
  if (w->poll) avahi_simple_poll_wakeup(w->poll);
}

Browser* BrowserCreate(BrowseCallback callback, void* info, double limitSeconds) {
  auto* b = new (std::nothrow) Browser;
  if (!b) return nullptr;
  b->id = gNextId++;
  b->callback = callback;
  b->info = info;
  b->deadline = Clock::now() + Seconds(limitSeconds);
  gBrowsers.push_back(b);
  return b;
}

bool BrowserSearch(Browser* b, const char* domain, const char* type, Error* error) {
  if (b->worker || b->invalidated) {
    *error = {kErrorDomainAvahi, AVAHI_ERR_BAD_STATE};
    return false;
  }
  Hub& h = TheHub();
  if (h.reports.fds[0] < 0) {
    *error = {kErrorDomainPosix, -1};
    return false;
  }
  auto w = std::make_shared<Worker>();
  w->browserId = b->id;
  w->type = type;
  w->domain = domain;
  b->worker = w;
  // Signals stay with the caller's thread: they are the web server's
  // request to end, which ends the caller's waits.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    std::thread(WorkerMain, w).detach();
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    b->worker.reset();
    *error = {kErrorDomainPosix, -1};
    return false;
  }
  std::unique_lock<std::mutex> lk(h.m);
  if (!WaitForAnswer(lk, b->deadline, [&] { return w->startDone; })) {
    // The daemon or the bus does not answer (or the request is ending); the
    // worker is told to go and left behind.
    w->quit = true;
    WakeWorker(w.get());
    *error = {kErrorDomainAvahi, AVAHI_ERR_TIMEOUT};
    return false;
  }
  if (!w->started) {
    *error = {kErrorDomainAvahi, w->startError};
    return false;
  }
  return true;
}

void BrowserInvalidate(Browser* b) {
  if (b->invalidated) return;
  b->invalidated = true;
  Hub& h = TheHub();
  std::unique_lock<std::mutex> lk(h.m);
  // Reports not yet delivered are dropped with the browse.
  std::erase_if(h.events, [&](const Event& e) { return e.browserId == b->id; });
  if (!b->worker) return;
  Worker* w = b->worker.get();
  w->quit = true;
  WakeWorker(w);
  WaitForAnswer(lk, std::min(b->deadline, Clock::now() + kCleanupWait), [&] { return w->done; });
}

void BrowserRelease(Browser* b) {
  if (!b) return;
  BrowserInvalidate(b);
  std::erase(gBrowsers, b);
  delete b;
}

void ServiceSetClient(Service* s, ResolveCallback callback, void* info) {
  s->callback = callback;
  s->info = info;
  if (callback) return;
  // Without a client, a report still on its way has nobody to go to.
  Hub& h = TheHub();
  std::lock_guard<std::mutex> lk(h.m);
  std::erase_if(h.events, [&](const Event& e) {
    return e.kind == Event::kResolve && e.browserId == s->browser->id && e.serviceId == s->id;
  });
}

bool ServiceResolve(Service* s, double timeoutSeconds, Error* error) {
  Browser* b = s->browser;
  if (b->invalidated || !b->worker) {
    *error = {kErrorDomainAvahi, AVAHI_ERR_BAD_STATE};
    return false;
  }
  Worker* w = b->worker.get();
  Hub& h = TheHub();
  std::unique_lock<std::mutex> lk(h.m);
  w->resolveReplies.erase(s->id);
  w->commands.push_back({s->id, s->who, timeoutSeconds});
  WakeWorker(w);
  WaitForAnswer(lk, b->deadline, [&] { return w->done || w->resolveReplies.count(s->id) != 0; });
  auto it = w->resolveReplies.find(s->id);
  if (it == w->resolveReplies.end()) {
    *error = {kErrorDomainAvahi, w->done ? AVAHI_ERR_DISCONNECTED : AVAHI_ERR_TIMEOUT};
    return false;
  }
  int result = it->second;
  w->resolveReplies.erase(it);
  if (result != 0) {
    *error = {kErrorDomainAvahi, result};
    return false;
  }
  return true;
}

const std::vector<std::string>* ServiceGetAddressing(Service* s) {
  return s->resolved && !s->addressing.empty() ? &s->addressing : nullptr;
}

// The first event that can be delivered now (events.end() when none),
// dropping those whose browser or service client is gone. Hub::m held.
std::deque<Event>::iterator FindDeliverable(std::deque<Event>& events) {
  for (auto it = events.begin(); it != events.end();) {
    Browser* b = FindBrowser(it->browserId);
    if (!b || b->invalidated) {
      it = events.erase(it);
      continue;
    }
    bool busy;
    if (it->kind == Event::kBrowse) {
      busy = b->inCallback;
    } else {
      Service* s = FindService(b, it->serviceId);
      if (!s || !s->callback) {
        it = events.erase(it);
        continue;
      }
      busy = s->inCallback;
    }
    if (!busy) return it;
    ++it;
  }
  return events.end();
}

void Deliver(Event& ev) {
  Browser* b = FindBrowser(ev.browserId);
  if (!b) return;
  if (ev.kind == Event::kBrowse) {
    Service* s = nullptr;
    if (ev.hasService) {
      auto svc = std::make_unique<Service>();
      svc->browser = b;
      svc->id = gNextId++;
      svc->who = std::move(ev.who);
      s = svc.get();
      b->services.push_back(std::move(svc));
    }
    b->inCallback = true;
    b->callback(b, ev.flags, s, ev.error.domain == kErrorDomainNone ? nullptr : &ev.error, b->info);
    if (Browser* still = FindBrowser(ev.browserId)) still->inCallback = false;
    return;
  }
  Service* s = FindService(b, ev.serviceId);
  if (!s || !s->callback) return;
  s->resolved = ev.error.domain == kErrorDomainNone;
  s->addressing = std::move(ev.addresses);
  s->inCallback = true;
  s->callback(s, s->resolved ? nullptr : &ev.error, s->info);
  // The callback may have released the browser, and the service with it.
  if (Browser* still = FindBrowser(ev.browserId)) {
    if (Service* again = FindService(still, ev.serviceId)) again->inCallback = false;
  }
}

bool DeliverNext() {
  Hub& h = TheHub();
  std::unique_lock<std::mutex> lk(h.m);
  Drain(h.reports);
  auto it = FindDeliverable(h.events);
  if (it != h.events.end()) {
    Event ev = std::move(*it);
    h.events.erase(it);
    lk.unlock();
    Deliver(ev);
    lk.lock();
  }
  // Reports that waited for a callback to return, or that came meanwhile.
  return FindDeliverable(h.events) != h.events.end();
}

int ReportFd() { return TheHub().reports.fds[0]; }

void UseWait(WaitReadable wait) { gWait = wait ? wait : PollReadable; }

const Backend kAvahiBackend = {
    BrowserCreate,
    BrowserSearch,
    BrowserInvalidate,
    BrowserRelease,
    ServiceSetClient,
    ServiceResolve,
    ServiceGetAddressing,
    ReportFd,
    DeliverNext,
    UseWait,
};

}  // namespace
}  // namespace dnssd

extern "C" __attribute__((visibility("default"))) const dnssd::Backend* cgirelay_dnssd_backend() {
  return &dnssd::kAvahiBackend;
}

// sharecap-scripted-portal SCRIPT LOG: a desktop portal of the tests' own on the session bus of
// DBUS_SESSION_BUS_ADDRESS: org.freedesktop.portal.ScreenCast answering CreateSession,
// SelectSources and Start as a script says, so that a test can give the answers of a desktop it
// cannot run here (KDE's Start answer without a position, a window picked by the user).
//
// SCRIPT is a JSON object:
//   {"types": 3,                       the AvailableSourceTypes property (1 monitor, 2 window)
//    "start": {"response": 0,          Start's response code (0 shared, 1 cancelled)
//              "restore_token": "...", absent: none
//              "streams": [{"node": 42, "position": [x, y], "size": [w, h], "source_type": 1}]},
//    "restored": {...},                Start's answer, as "start", in a session whose
//                                      SelectSources carried a restore token; absent: "start"
//    "pipewire": "/run/.../pipewire-0"} OpenPipeWireRemote hands out a connection to this PipeWire
//                                      socket; absent: it is refused, so a capture ends right
//                                      after Start's answer
//   Each field of a stream but "node" may be left out; the stream's properties then lack it.
// LOG gets one JSON line per method call: {"method": NAME, "options": {...}} (the a{sv} options,
// each value as JSON: numbers, booleans, strings, tuples and arrays as arrays). "ready" is printed
// on standard output once the name is owned.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace {

using nlohmann::json;

constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// GDBus checks the arguments of a call against these signatures before onCall sees it, so onCall
// can pick children by index without testing their types.
constexpr const char* kInterfaceXml = R"(
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* kSessionXml = R"(
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

// The holder owns one full reference. A freshly built GVariant is floating, so it has to be sunk
// with g_variant_ref_sink before it is put in a Variant; the g_variant_get_* getters used here
// already return a full one.
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct NodeInfoDeleter {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfo = std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter>;

// A value of the options as JSON: a variant unwrapped, a dictionary an object, any other container
// an array.
json toJson(GVariant* value) {
  // Unwrapping comes first, so that the "v" of an a{sv} entry leaves no trace in the JSON: the
  // entry "types" with a variant of uint32 3 becomes "types": 3.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    Variant inner(g_variant_get_variant(value));
    return toJson(inner.get());
  }
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
      return g_variant_get_boolean(value) != FALSE;
    case G_VARIANT_CLASS_BYTE:
      return g_variant_get_byte(value);
    case G_VARIANT_CLASS_INT16:
      return g_variant_get_int16(value);
    case G_VARIANT_CLASS_UINT16:
      return g_variant_get_uint16(value);
    case G_VARIANT_CLASS_INT32:
      return g_variant_get_int32(value);
    case G_VARIANT_CLASS_UINT32:
      return g_variant_get_uint32(value);
    case G_VARIANT_CLASS_INT64:
      return g_variant_get_int64(value);
    case G_VARIANT_CLASS_UINT64:
      return g_variant_get_uint64(value);
    case G_VARIANT_CLASS_HANDLE:
      return g_variant_get_handle(value);
    case G_VARIANT_CLASS_DOUBLE:
      return g_variant_get_double(value);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      return g_variant_get_string(value, nullptr);
    default:
      break;
  }
  // The type decides, not the children, so an empty a{sv} becomes {} and not []. "a{?*}" matches a
  // dictionary with keys of any basic type.
  const bool dictionary =
      g_variant_type_is_subtype_of(g_variant_get_type(value), G_VARIANT_TYPE("a{?*}"));
  json result = dictionary ? json::object() : json::array();
  const gsize count = g_variant_n_children(value);
  for (gsize i = 0; i < count; ++i) {
    Variant child(g_variant_get_child_value(value, i));
    if (dictionary) {
      Variant key(g_variant_get_child_value(child.get(), 0));
      Variant entry(g_variant_get_child_value(child.get(), 1));
      const json name = toJson(key.get());
      // JSON keys must be strings, so any other key is written as its JSON text: the uint32 key 7
      // becomes "7".
      result[name.is_string() ? name.get<std::string>() : name.dump()] = toJson(entry.get());
    } else {
      result.push_back(toJson(child.get()));
    }
  }
  return result;
}

// Looks up a string in a{sv} options; `fallback` when it is not there.
std::string optionString(GVariant* options, const char* key, const char* fallback) {
  // "&s" lends a pointer into `options`, which the returned string copies. The lookup also fails
  // when the key holds a value of another type, so that gives `fallback` too.
  const char* found = nullptr;
  return g_variant_lookup(options, key, "&s", &found) ? found : fallback;
}

// A sender's unique name as portals put it in object paths: ":1.42" becomes "1_42".
std::string senderPart(const char* sender) {
  std::string part = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}

// Answers in the two steps of a desktop portal: a method call returns the path of a request at
// once, and the result follows as a Response signal on that path. Between calls it keeps the
// registration of each open session and which sessions asked to be restored. Everything runs on
// the thread of the main loop, so nothing is locked.
class Portal {
 public:
  Portal(json script, const std::string& log)
      : script_(std::move(script)),
        log_(log, std::ios::app),
        sessionInfo_(g_dbus_node_info_new_for_xml(kSessionXml, nullptr)) {}

  // Must come before the portal object is registered on the bus, since createSession and the
  // Response timer use bus_. The connection is borrowed: no reference is taken here.
  void attach(GDBusConnection* bus) { bus_ = bus; }

  void onCall(const char* sender, const char* method, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
    const std::string name = method;
    // The place of the options differs by method: CreateSession(options) has them at 0,
    // Start(session, parent, options) at 2, and SelectSources and OpenPipeWireRemote (session,
    // options) at 1.
    Variant options(g_variant_get_child_value(parameters, name == "CreateSession" ? 0
                                                          : name == "Start"       ? 2
                                                                                  : 1));
    // Logged before anything is answered, so a client that has its answer can count on finding the
    // call in the log.
    record(name, options.get());
    std::string path;
    if (name == "CreateSession") {
      path = createSession(sender, options.get());
    } else if (name == "SelectSources") {
      // A null expected type accepts a token of whatever type. The session is remembered because
      // the token arrives here, while the answer it changes is given later, in Start.
      if (Variant token(g_variant_lookup_value(options.get(), "restore_token", nullptr)); token) {
        restoring_.insert(sessionOf(parameters));
      }
      path = respond(sender, options.get(), 0,
                     g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    } else if (name == "Start") {
      // With "restored" in the script, a session that carried a token gets that answer and any
      // other gets "start". With neither in the script the answer is an empty object, which gives
      // response 0 and an empty list of streams. The conditional yields a temporary, which the
      // reference keeps alive to the end of this block.
      const json& answer =
          restoring_.count(sessionOf(parameters)) != 0 && script_.contains("restored")
              ? script_["restored"]
              : script_.value("start", json::object());
      path = respond(sender, options.get(), answer.value("response", 0u), startResults(answer));
    } else {
      // This one completes the invocation itself, with a descriptor or an error. Return here,
      // because an invocation may be answered only once.
      openPipeWireRemote(invocation);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
  }

  // GDBus takes over the floating value returned. The names are limited to those in kInterfaceXml,
  // so what matches neither test below is "version".
  GVariant* property(const char* name) const {
    const std::string wanted = name;
    std::uint32_t value = 4;  // version
    if (wanted == "AvailableSourceTypes") value = script_.value("types", 3u);
    if (wanted == "AvailableCursorModes") value = 7;
    return g_variant_new_uint32(value);
  }

  // The session interface has Close as its only method, so the method name is not needed. A path
  // that is not in sessions_ is still logged and answered.
  void onSessionCall(const char* path, GDBusMethodInvocation* invocation) {
    // Close has no arguments, but record wants a dictionary, so it is given an empty one and logs
    // "options": {}.
    Variant none(g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    record("Close", none.get());
    if (auto found = sessions_.find(path); found != sessions_.end()) {
      // Unregister before erasing, as the map entry holds the only copy of the registration id.
      // Afterwards the path no longer answers calls.
      g_dbus_connection_unregister_object(bus_, found->second);
      sessions_.erase(found);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

 private:
  // For calls whose first argument is the session handle, so not for CreateSession. "&o" lends a
  // pointer into `parameters`, and the returned string is a copy that outlives it.
  static std::string sessionOf(GVariant* parameters) {
    const char* session = nullptr;
    g_variant_get_child(parameters, 0, "&o", &session);
    return session;
  }

  void record(const std::string& method, GVariant* options) {
    // dump() without an indent writes no line breaks and escapes those inside strings, so one call
    // stays one line: {"method":"Close","options":{}}.
    log_ << json{{"method", method}, {"options", toJson(options)}}.dump() << '\n';
    // The log is read by another process while this one is still running, so a line must not stay
    // in the stream's buffer.
    log_.flush();
  }

  std::string createSession(const char* sender, GVariant* options) {
    // The sender and its token fix the path, so a client can work it out in advance: ":1.42" with
    // the token "a" gives /org/freedesktop/portal/desktop/session/1_42/a.
    const std::string handle = std::string(kPath) + "/session/" + senderPart(sender) + "/" +
                               optionString(options, "session_handle_token", "s");
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<Portal*>(self)->onSessionCall(path, invocation); },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the Response names its handle, so a client can call Close as
    // soon as it learns of it. `this` goes along as plain user data, so the Portal must outlive
    // the registration.
    sessions_[handle] = g_dbus_connection_register_object(
        bus_, handle.c_str(), sessionInfo_->interfaces[0], &vtable, this, nullptr, nullptr);
    // The session handle travels in the Response and not in the method's reply, which carries the
    // request path as for the other methods.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
    return respond(sender, options, 0, g_variant_builder_end(&results));
  }

  // The request object's path; its Response signal follows once the call has been answered.
  std::string respond(const char* sender, GVariant* options, std::uint32_t code,
                      GVariant* results) {
    const std::string path = std::string(kPath) + "/request/" + senderPart(sender) + "/" +
                             optionString(options, "handle_token", "t");
    // What the timer needs after the call is over. The strings are copies, because `sender` and
    // `options` belong to the invocation, which may be gone by then.
    struct Pending {
      Portal* portal;
      std::string sender;
      std::string path;
      Variant signal;
    };
    // "@a{sv}" takes `results` as it is and consumes its floating reference, so callers hand over
    // a newly built value and do not free it. Sinking the tuple keeps it alive until the timer
    // fires.
    auto* pending = new Pending{
        this, sender, path, Variant(g_variant_ref_sink(g_variant_new("(u@a{sv})", code, results)))};
    // The signal waits 20 ms and needs the main loop to run again, so onCall has returned the path
    // to the client by then. G_SOURCE_REMOVE makes it fire once, and the last argument frees
    // `pending` when the source goes.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          // Sent to the caller alone, not broadcast. Emitting a signal needs no object registered
          // at the path, so none is made for the request.
          g_dbus_connection_emit_signal(p->portal->bus_, p->sender.c_str(), p->path.c_str(),
                                        "org.freedesktop.portal.Request", "Response",
                                        p->signal.get(), nullptr);
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<Pending*>(data); });
    return path;
  }

  // Builds the a{sv} of Start's Response as a floating value for respond to consume. A stream
  // {"node": 42, "size": [800, 600]} becomes (42, {"size": (800, 600)}), with neither position nor
  // source_type.
  static GVariant* startResults(const json& answer) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (answer.contains("restore_token")) {
      const std::string token = answer["restore_token"];
      g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    }
    GVariantBuilder streams;
    // Naming the type up front lets the array be ended with no stream in it. "streams" is thus
    // present in every answer, also in a cancelled one.
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    for (const json& stream : answer.value("streams", json::array())) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      for (const char* key : {"position", "size"}) {
        if (!stream.contains(key)) continue;
        g_variant_builder_add(
            &properties, "{sv}", key,
            g_variant_new("(ii)", stream[key][0].get<int>(), stream[key][1].get<int>()));
      }
      if (stream.contains("source_type")) {
        g_variant_builder_add(&properties, "{sv}", "source_type",
                              g_variant_new_uint32(stream["source_type"].get<std::uint32_t>()));
      }
      // For an "a{sv}" in the format the builder itself is passed, and adding it ends it, so
      // `properties` gets no g_variant_builder_end of its own. A stream without "node" is given
      // 42.
      g_variant_builder_add(&streams, "(ua{sv})", stream.value("node", 42u), &properties);
    }
    g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    return g_variant_builder_end(&results);
  }

  void openPipeWireRemote(GDBusMethodInvocation* invocation) {
    // Each call opens a connection of its own. A script without "pipewire" and a socket that
    // refuses the connection both give -1, and so the same error to the client.
    const int fd = script_.contains("pipewire") ? connectTo(script_["pipewire"]) : -1;
    if (fd < 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "this portal has no PipeWire");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // owns fd from here on
    // The 0 is an index into the descriptor list sent beside the message, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
  }

  static int connectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field into a zeroed address keeps the path
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // When socket() itself failed, fd is -1: the test skips connect and the -1 is returned below.
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Being const, it can be indexed with [] only for keys that exist, hence the contains() checks
  // and value() with a default.
  const json script_;
  std::ofstream log_;
  NodeInfo sessionInfo_;
  GDBusConnection* bus_ = nullptr;
  std::map<std::string, guint> sessions_;  // session handle: its registration
  std::set<std::string> restoring_;        // the sessions whose SelectSources carried a token
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sharecap-scripted-portal SCRIPT LOG\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  // With exceptions off, a missing or malformed file gives a discarded value, which is not an
  // object, so one check covers both.
  const json script = json::parse(file, nullptr, false);
  if (!script.is_object()) {
    std::fprintf(stderr, "sharecap-scripted-portal: %s is not a JSON object\n", argv[1]);
    return 2;
  }
  Portal portal(script, argv[2]);
  NodeInfo info(g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // User data for the bus callbacks below. It can live on the stack because they run inside
  // g_main_loop_run, before main returns.
  struct Owner {
    Portal* portal;
    GDBusInterfaceInfo* interface;
    GMainLoop* loop;
  } owner{&portal, info->interfaces[0], loop};
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<Portal*>(self)->onCall(sender, method, parameters, invocation);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
         gpointer self) { return static_cast<Portal*>(self)->property(name); },
      nullptr,
      {}};
  // GDBus calls the first handler once connected but before it asks for the name, so the object is
  // already in place when a client sees the name appear. The second reports ownership. The third
  // also runs when there is no bus to connect to, and then the program ends without having printed
  // "ready".
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const char*, gpointer data) {
        auto* o = static_cast<Owner*>(data);
        o->portal->attach(bus);
        g_dbus_connection_register_object(bus, kPath, o->interface, &vtable, o->portal, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::fputs("ready\n", stdout);
        // Standard output is fully buffered when it is a pipe, and ScriptedPortal waits for these
        // six bytes, so they must be pushed out now.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer data) {
        g_main_loop_quit(static_cast<Owner*>(data)->loop);
      },
      &owner, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

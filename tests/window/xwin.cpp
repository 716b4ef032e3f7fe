// Small X11 probe for the window test: reads what the window asked of the window manager and
// closes it the way a window manager does (WM_DELETE_WINDOW), which Xvfb alone cannot.
//   xwin info <window-id>   prints title, minimum size and whether it asked to be maximised
//   xwin close <window-id>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Asks for 1024 units of 32 bits, so at most 4096 bytes of title. A window without the property,
// or with one of another type, gives an empty string.
std::string title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    // UTF8_STRING data comes in 8-bit items, so count is already the length in bytes and no
    // terminator is searched for.
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

bool asked_maximised(Display* d, Window w) {
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  Atom horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool v = false, h = false;
  if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    // Xlib hands back 32-bit property items as an array of long, 8 bytes each on 64-bit Linux.
    // Atom has that same width, so the cast steps correctly; a uint32_t pointer would not.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      v = v || atoms[i] == vert;
      h = h || atoms[i] == horz;
    }
    XFree(data);
  }
  // Maximised means both directions: a window that asked only for the vertical state is reported
  // as 0.
  return v && h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xwin info|close <window-id>\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xwin: no display\n");
    return 1;
  }
  // Base 0 takes the id in decimal or, with 0x in front, in hexadecimal.
  Window w = std::strtoul(argv[2], nullptr, 0);
  if (std::strcmp(argv[1], "info") == 0) {
    // Zeroed because a window without size hints leaves the structure unfilled; flags then stays 0
    // and the min line is left out.
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(d, w, &hints, &supplied);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, w, &attrs);
    std::printf("title=%s\n", title_of(d, w).c_str());
    if (hints.flags & PMinSize) std::printf("min=%dx%d\n", hints.min_width, hints.min_height);
    std::printf("size=%dx%d\n", attrs.width, attrs.height);
    std::printf("maximised=%d\n", asked_maximised(d, w) ? 1 : 0);
  } else if (std::strcmp(argv[1], "close") == 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as longs: the protocol atom first, then the
    // timestamp.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  } else {
    return 2;
  }
  XCloseDisplay(d);
  return 0;
}

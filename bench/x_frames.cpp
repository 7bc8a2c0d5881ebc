// What reaches the display: waits for a top-level window of the given title on $DISPLAY and
// prints one line per batch of its pixels changed, as the X server reports them (the DAMAGE
// extension), so that a benchmark can see when a frame really arrived and how many frames a
// second an animation shows, whatever the program itself says.
//   usage: x_frames TITLE
//   prints "mapped NS" once the window is found, then "damage NS" per change; NS is
//   CLOCK_MONOTONIC in nanoseconds when the report came in. Ends when the window is gone or
//   the display closes.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

std::string windowName(xcb_connection_t *c, xcb_window_t window)
{
    auto *reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string name;
    if (reply) {
        name.assign(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        std::free(reply);
    }
    return name;
}

// A viewable child of the root with the title, or none.
xcb_window_t findShown(xcb_connection_t *c, xcb_window_t root, const std::string &title)
{
    xcb_window_t found = XCB_NONE;
    auto *tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree)
        return found;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && found == XCB_NONE; --i) {
        auto *attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (viewable && windowName(c, children[i]) == title)
            found = children[i];
    }
    std::free(tree);
    return found;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: x_frames TITLE\n");
        return 2;
    }
    const std::string title = argv[1];
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "x_frames: no display\n");
        return 1;
    }
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (!damage || !damage->present) {
        std::fprintf(stderr, "x_frames: the display has no DAMAGE extension\n");
        return 1;
    }
    std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

    // Told of every window mapped from now on; those mapped already are looked at once.
    const uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &rootEvents);
    xcb_window_t window = findShown(c, root, title);
    xcb_damage_damage_t watch = XCB_NONE;
    const auto follow = [&](xcb_window_t found) {
        window = found;
        const uint32_t windowEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &windowEvents);
        watch = xcb_generate_id(c);
        // One report per batch until it is taken back: one line per frame the program puts.
        xcb_damage_create(c, watch, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        xcb_flush(c);
        std::printf("mapped %lld\n", monotonicNs());
        std::fflush(stdout);
    };
    if (window != XCB_NONE)
        follow(window);
    xcb_flush(c);

    while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
        const long long at = monotonicNs();
        const uint8_t type = event->response_type & 0x7f;
        if (type == damage->first_event + XCB_DAMAGE_NOTIFY && watch != XCB_NONE) {
            xcb_damage_subtract(c, watch, XCB_NONE, XCB_NONE);
            xcb_flush(c);
            std::printf("damage %lld\n", at);
            std::fflush(stdout);
        } else if (type == XCB_MAP_NOTIFY && window == XCB_NONE) {
            const auto *mapped = reinterpret_cast<xcb_map_notify_event_t *>(event);
            if (windowName(c, mapped->window) == title)
                follow(mapped->window);
        } else if (type == XCB_DESTROY_NOTIFY && window != XCB_NONE
                   && reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window == window) {
            std::free(event);
            break;
        }
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}

#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak::test {

// A session bus of our own, so that the test neither needs nor touches the user's.
class PrivateBus {
public:
    // The daemon prints its address into a file, which is read up to 500 times with 10 ms between
    // tries, about five seconds in all. If nothing turns up, address() stays empty and connecting
    // fails later. With --nofork the daemon stays in the spawned process, so m_daemon holds the
    // daemon itself.
    PrivateBus() {
        const auto out = m_dir / "address";
        m_daemon.emplace(Child::spawn(
            {"/usr/bin/env", "dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, out.string()));
        for (int i = 0; i < 500 && m_address.empty(); ++i) {
            // Opened anew on each try, since the file may not exist yet and a stream that failed
            // once would not look again.
            std::ifstream in(out);
            std::getline(in, m_address);
            if (m_address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string& address() const { return m_address; }

private:
    // Declared before m_daemon and so destroyed after it: the folder with the output file outlives
    // the child's handle.
    TempDir m_dir;
    std::optional<Child> m_daemon;
    std::string m_address;
};

// Owns the portal's name on the bus and answers the appearance setting with
// `scheme`, or never answers when `scheme` is absent.
class FakePortal {
public:
    // The name is owned before the constructor returns, so a call made afterwards finds the
    // portal. If connecting fails, the test is marked as failed and no thread starts, a state the
    // destructor copes with.
    FakePortal(const std::string& address, std::optional<std::uint32_t> scheme) : m_scheme(scheme) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other code in this process that uses the same
        // address, so it can be closed here without cutting anyone else off.
        m_conn = dbus_connection_open_private(address.c_str(), &error);
        EXPECT_NE(m_conn, nullptr);
        if (m_conn == nullptr) return;
        // Losing the bus must not end the test process.
        dbus_connection_set_exit_on_disconnect(m_conn, FALSE);
        EXPECT_TRUE(dbus_bus_register(m_conn, &error));
        // With flags 0, a name that already has an owner gives a place in the queue, which fails
        // this check.
        EXPECT_EQ(dbus_bus_request_name(m_conn, "org.freedesktop.portal.Desktop", 0, &error),
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
        dbus_error_free(&error);
        m_thread = std::thread([this] { serve(); });
    }
    // serve() notices the flag after its current wait of at most 20 ms. The join has to come
    // before the close, because the thread uses m_conn until it ends, and libdbus wants a private
    // connection closed before its last reference is dropped.
    ~FakePortal() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_conn != nullptr) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
    }

private:
    void serve() {
        // Waits up to 20 ms for traffic and returns false once the connection is lost, so the loop
        // ends on either condition.
        while (!m_stop && dbus_connection_read_write(m_conn, 20)) {
            while (DBusMessage* msg = dbus_connection_pop_message(m_conn)) {
                // Messages are popped and not dispatched, so libdbus sends no error of its own for
                // calls left unanswered. Without a scheme the caller therefore hears nothing and
                // has to run into its own timeout.
                if (m_scheme && dbus_message_is_method_call(msg, "org.freedesktop.portal.Settings", "Read"))
                    reply(msg);
                dbus_message_unref(msg);
            }
        }
    }

    // Wraps the number in two variants, the shape that Read returns. Containers are closed from
    // the inside out, as libdbus requires. serve() calls this only when m_scheme has a value.
    void reply(DBusMessage* call) {
        DBusMessage* answer = dbus_message_new_method_return(call);
        DBusMessageIter iter, outer, inner;
        dbus_message_iter_init_append(answer, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "v", &outer);
        dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
        const dbus_uint32_t value = *m_scheme;
        dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &value);
        dbus_message_iter_close_container(&outer, &inner);
        dbus_message_iter_close_container(&iter, &outer);
        dbus_connection_send(m_conn, answer, nullptr);
        // Sending only queues the message; the flush writes it out now.
        dbus_connection_flush(m_conn);
        dbus_message_unref(answer);
    }

    DBusConnection* m_conn = nullptr;
    std::optional<std::uint32_t> m_scheme;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// Owns the portal's name on the bus and takes folder requests (FileChooser.OpenFile)
// as the desktop's portal does: it answers the call with the request's path at once
// and the user's answer later, when the test gives it (answer()).
class FakeFileChooser {
public:
    explicit FakeFileChooser(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        m_conn = dbus_connection_open_private(address.c_str(), &error);
        EXPECT_NE(m_conn, nullptr);
        if (m_conn == nullptr) return;
        dbus_connection_set_exit_on_disconnect(m_conn, FALSE);
        EXPECT_TRUE(dbus_bus_register(m_conn, &error));
        EXPECT_EQ(dbus_bus_request_name(m_conn, "org.freedesktop.portal.Desktop", 0, &error),
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
        dbus_error_free(&error);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeFileChooser() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_conn != nullptr) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
    }

    // Copied out of the OpenFile message, whose strings die with it. `closed` turns true when a
    // Close call arrives on this request's path.
    struct Request {
        std::string handle;
        std::string parent_window;
        std::string title;
        bool directory = false;
        bool closed = false;
    };
    // Returns a copy, so the test can look at it while the serving thread goes on. It is empty
    // until the first OpenFile and then shows the latest one.
    std::optional<Request> request() const {
        std::lock_guard lock(m_mutex);
        return m_request;
    }
    int requests() const { return m_requests; }

    // The user's answer to the open request: 0 with `uri` chosen, 1 cancelled.
    void answer(std::uint32_t code, const std::string& uri = {}) {
        // The answer is only left here, and the serving thread sends it, as that thread alone uses
        // the connection. Given before any request, it waits for one; given twice before it is
        // sent, the later one counts.
        std::lock_guard lock(m_mutex);
        m_answer = {code, uri};
    }

private:
    void serve() {
        while (!m_stop && dbus_connection_read_write(m_conn, 20)) {
            while (DBusMessage* msg = dbus_connection_pop_message(m_conn)) {
                if (dbus_message_is_method_call(msg, "org.freedesktop.portal.FileChooser", "OpenFile"))
                    open(msg);
                if (dbus_message_is_method_call(msg, "org.freedesktop.portal.Request", "Close")) {
                    std::lock_guard lock(m_mutex);
                    // The path has to match the current request, so a late Close for an earlier
                    // one changes nothing.
                    if (m_request && m_request->handle == dbus_message_get_path(msg))
                        m_request->closed = true;
                }
                dbus_message_unref(msg);
            }
            // Runs in each round, with or without traffic, so an answer does not wait for another
            // message to arrive.
            send_answer();
        }
    }

    // Reads the arguments by position: parent window, title, then the options as an array of key
    // and variant pairs. The types of the first two are not checked, so the caller has to send
    // them in this order.
    void open(DBusMessage* call) {
        Request request;
        DBusMessageIter iter;
        dbus_message_iter_init(call, &iter);
        const char* text = nullptr;
        dbus_message_iter_get_basic(&iter, &text);
        request.parent_window = text;
        dbus_message_iter_next(&iter);
        dbus_message_iter_get_basic(&iter, &text);
        request.title = text;
        dbus_message_iter_next(&iter);
        std::string token;
        DBusMessageIter entries;
        dbus_message_iter_recurse(&iter, &entries);
        // The type becomes invalid past the last entry, which ends the loop. Options with other
        // keys are skipped.
        while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry, value;
            dbus_message_iter_recurse(&entries, &entry);
            const char* key = nullptr;
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &value);
            if (std::string_view(key) == "handle_token") {
                dbus_message_iter_get_basic(&value, &text);
                token = text;
            } else if (std::string_view(key) == "directory") {
                // D-Bus booleans are 32 bits wide, so the value cannot be read straight into a C++
                // bool.
                dbus_bool_t flag = FALSE;
                dbus_message_iter_get_basic(&value, &flag);
                request.directory = flag == TRUE;
            }
            dbus_message_iter_next(&entries);
        }
        // The path the portal's rules give the request: the caller's name without
        // its colon, dots as underscores, then its token.
        std::string sender = dbus_message_get_sender(call);
        // For example, the sender ":1.42" with the token "t7" becomes "1_42" and gives a path
        // ending in "/request/1_42/t7".
        sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        request.handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
        m_caller = dbus_message_get_sender(call);
        DBusMessage* reply = dbus_message_new_method_return(call);
        const char* handle = request.handle.c_str();
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID);
        dbus_connection_send(m_conn, reply, nullptr);
        dbus_message_unref(reply);
        // Locked only now, since everything above is local or used by this thread alone. The reply
        // is already queued, so the caller gets the path before any Response signal.
        std::lock_guard lock(m_mutex);
        m_request = request;
        ++m_requests;
    }

    void send_answer() {
        std::optional<std::pair<std::uint32_t, std::string>> answer;
        std::string handle;
        {
            std::lock_guard lock(m_mutex);
            if (!m_answer || !m_request) return;
            answer = std::move(m_answer);
            // Moving out of an optional leaves it holding a value, so without the reset an answer
            // would go out again in every round.
            m_answer.reset();
            handle = m_request->handle;
        }
        DBusMessage* signal =
            dbus_message_new_signal(handle.c_str(), "org.freedesktop.portal.Request", "Response");
        // Addressed to the caller alone instead of being broadcast.
        dbus_message_set_destination(signal, m_caller.c_str());
        DBusMessageIter iter, dict, entry, variant, uris;
        dbus_message_iter_init_append(signal, &iter);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &answer->first);
        // The array is part of the signal even when it is empty: answer(1) sends the code 1 and no
        // entries, while a given uri adds one "uris" entry with a list of one string.
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
        if (!answer->second.empty()) {
            const char* key = "uris";
            const char* uri = answer->second.c_str();
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
            dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
            dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &uri);
            dbus_message_iter_close_container(&variant, &uris);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&dict, &entry);
        }
        dbus_message_iter_close_container(&iter, &dict);
        dbus_connection_send(m_conn, signal, nullptr);
        dbus_connection_flush(m_conn);
        dbus_message_unref(signal);
    }

    DBusConnection* m_conn = nullptr;
    // Guards m_request and m_answer, which the test and the serving thread share.
    mutable std::mutex m_mutex;
    std::optional<Request> m_request;
    std::optional<std::pair<std::uint32_t, std::string>> m_answer;
    // Written by open() and read by send_answer(), both on the serving thread, so it needs no
    // lock.
    std::string m_caller;
    std::atomic<int> m_requests = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

}  // namespace rovak::test

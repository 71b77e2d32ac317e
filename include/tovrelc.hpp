// A thin C++ face over the C interface (tovrelc.h), header-only: it links
// only the C functions, so a program of any C++ compiler (Visual C++, clang,
// GCC) uses it without the GCC-built class and without any C++ library.
//
//     tovrel::Adapter adapter;
//     auto onMessage = [&](const tovrel_message& m) { ... };  // on the worker thread
//     adapter.receive_callback(onMessage);                    // kept by reference
//     if (adapter.open(3, 115200) != TOVREL_OK) return 1;
//     int32_t first, second;
//     adapter.adapter_version(&first, &second);
//
// Results are those of the C functions (TOVREL_OK or a TOVREL_ERROR_ code;
// tovrel::error_text gives the sentence); nothing throws.
#ifndef TOVRELC_HPP
#define TOVRELC_HPP

#include "tovrelc.h"

namespace tovrel {

inline const char* error_text(int32_t result) { return tovrel_error_text(result); }
inline const char* version() { return tovrel_version(); }
// This thread's last failure: its code, its text, the system's code behind it.
inline int32_t last_error() { return tovrel_last_error(); }
inline const char* last_error_message() { return tovrel_last_error_message(); }
inline uint32_t last_system_error() { return tovrel_last_system_error(); }

// One handle: created with the object, destroyed (port closed, worker ended)
// with it. Not copyable: a copy would destroy the handle twice.
class Adapter {
public:
    Adapter() : handle_(0) { created_ = tovrel_create(&handle_); }
    ~Adapter() { tovrel_destroy(handle_); }

    // TOVREL_OK, or why the handle could not be made (then every call
    // returns TOVREL_ERROR_ARGUMENT).
    int32_t created() const { return created_; }
    tovrel_handle* handle() const { return handle_; }

    int32_t open(int32_t com_port, int32_t baud_rate) { return tovrel_open(handle_, com_port, baud_rate); }
    int32_t open_path(const char* device, int32_t baud_rate) { return tovrel_open_path(handle_, device, baud_rate); }
    bool is_open() const { return tovrel_is_open(handle_) == 1; }
    int32_t close() { return tovrel_close(handle_); }
    int32_t purge() { return tovrel_purge(handle_); }

    int32_t write_frame(const tovrel_frame& frame) { return tovrel_write_frame(handle_, &frame); }
    int32_t write_config(const tovrel_config& config) { return tovrel_write_config(handle_, &config); }
    int32_t read_config(tovrel_config* config) { return tovrel_read_config(handle_, config); }
    int32_t read_state(int32_t type, int32_t* state) { return tovrel_read_state(handle_, type, state); }
    int32_t reset() { return tovrel_reset(handle_); }
    int32_t adapter_version(int32_t* first, int32_t* second) { return tovrel_adapter_version(handle_, first, second); }
    int32_t check_adapter(int32_t timeout_ms) { return tovrel_check_adapter(handle_, timeout_ms); }
    int32_t line_error(uint32_t* system_error) const { return tovrel_line_error(handle_, system_error); }
    int32_t send_request(const char* payload) { return tovrel_send_request(handle_, payload); }
    int32_t read_reply(char* reply, uint32_t size, int32_t timeout_ms, uint32_t* length = 0) {
        return tovrel_read_reply(handle_, reply, size, timeout_ms, length);
    }

    int32_t low_latency(int32_t on) { return tovrel_low_latency(handle_, on); }
    int32_t reconnect(int32_t interval_ms) { return tovrel_reconnect(handle_, interval_ms); }
    int32_t receive_queue(uint32_t capacity) { return tovrel_receive_queue(handle_, capacity); }
    int32_t receive(tovrel_message* message, int32_t timeout_ms) { return tovrel_receive(handle_, message, timeout_ms); }
    // Any callable taking a const tovrel_message&, a lambda included, called on
    // the worker thread. It is kept by reference: it must outlive the mode.
    template <class F>
    int32_t receive_callback(F& callable) {
        return tovrel_receive_callback(handle_, &Call<F>, &callable);
    }
    int32_t receive_window(void* window, uint32_t message) { return tovrel_receive_window(handle_, window, message); }
    int32_t window_frame(tovrel_frame* frame) { return tovrel_window_frame(handle_, frame); }
    int32_t receive_own(int32_t on) { return tovrel_receive_own(handle_, on); }

    int32_t get_stats(tovrel_stats* stats) const { return tovrel_get_stats(handle_, stats); }
    int32_t reset_stats() { return tovrel_reset_stats(handle_); }
    // The bus over the window; with no ids, the totals alone.
    int32_t bus_stats_window(uint32_t window_ms) { return tovrel_bus_stats_window(handle_, window_ms); }
    int32_t get_bus_stats(uint32_t bitrate, tovrel_bus_stats* stats, tovrel_id_stats* ids = 0, uint32_t capacity = 0,
                          uint32_t* count = 0) const {
        return tovrel_get_bus_stats(handle_, bitrate, stats, ids, capacity, count);
    }

private:
    Adapter(const Adapter&);
    Adapter& operator=(const Adapter&);

    template <class F>
    static void TOVREL_CALL Call(void* user, const tovrel_message* message) {
        (*static_cast<F*>(user))(*message);
    }

    tovrel_handle* handle_;
    int32_t created_;
};

}  // namespace tovrel

#endif

// Protocol messages: envelope, creation for calls and replies, the parameter
// pool and the reply text.

#include "jxdr.h"

#include <stdlib.h>

#include <memory>

// Process-wide and unsynchronized; the first call message gets seq 1, since _jxdr_inc_seq
// increments before returning.
int g_seq = 0;

namespace {

// Owned by a unique_ptr until it is released to the caller, so every failure path below frees the
// message.
std::unique_ptr<JXDR> NewMessage(int op) {
    auto message = std::make_unique<JXDR>();
    message->x_op = op;
    return message;
}

// A new message in encode mode with the given envelope, header packed.
JXDR* NewEncoded(int type, int seq, int fn) {
    auto message = NewMessage(JXDR_ENCODE);
    message->x_hr.ver = 1;
    message->x_hr.type = type;
    message->x_hr.seq = seq;
    message->x_hr.fn = fn;
    message->x_hr.st = 0;
    // A header that cannot be packed leaves no message: it is destroyed and null is returned.
    if (jxdr_header(message.get()) != 0) {
        jxdr_destroy(message.release());
        return nullptr;
    }
    return message.release();
}

}  // namespace

int jxdr_header(JXDR* message) {
    if (!message) return -1;
    if (message->x_op == JXDR_ENCODE) {
        if (message->x_hd) json_decref(message->x_hd);
        const JXDR_Header& h = message->x_hr;
        // Builds a new root every time, with an empty "param" object and "ver" always 1; any param
        // set earlier is dropped along with the old root.
        message->x_hd = json_pack("{s:i, s:i, s:i, s:i, s:i, s:{}}", "ver", 1, "type", h.type,
                                  "seq", h.seq, "fn", h.fn, "status", h.st, "param");
        if (!message->x_hd) return -1;
        message->x_hr.ver = 1;
        return 0;
    }
    if (message->x_op == JXDR_DECODE) {
        JXDR_Header h = {};
        // Decoding needs all five envelope keys as integers; "param" is not checked here, and x_hr
        // is updated only on success.
        if (!message->x_hd || json_unpack(message->x_hd, "{s:i, s:i, s:i, s:i, s:i}", "ver", &h.ver,
                                          "type", &h.type, "seq", &h.seq, "fn", &h.fn, "status",
                                          &h.st) != 0) {
            return -1;
        }
        message->x_hr = h;
        return 0;
    }
    return -1;
}

JXDR* jxdr_create(const char* text) {
    // Without text, the result is an empty call in encode mode, with seq 0 and fn 0, and the
    // counter is left alone.
    if (!text) return NewEncoded(JXDR_CALL, 0, 0);
    auto message = NewMessage(JXDR_DECODE);
    json_error_t error;
    message->x_hd = json_loads(text, 0, &error);
    if (!message->x_hd || jxdr_header(message.get()) != 0) {
        jxdr_destroy(message.release());
        return nullptr;
    }
    return message.release();
}

JXDR* jxdr_create_call(int fn) {
    return NewEncoded(JXDR_CALL, _jxdr_inc_seq(), fn);
}

JXDR* jxdr_create_reply(JXDR* request) {
    if (!request) return nullptr;
    return NewEncoded(JXDR_REPLY, request->x_hr.seq, request->x_hr.fn);
}

char* jxdr_param_alloc(JXDR* message, int n) {
    return message ? pool_take(message->x_param, n) : nullptr;
}

// Returns 1 for a message freed and 0 for null; the unique_ptr deletes the message after its JSON
// root is released.
int jxdr_destroy(JXDR* message) {
    if (!message) return 0;
    std::unique_ptr<JXDR> owned(message);
    if (owned->x_hd) json_decref(owned->x_hd);
    return 1;
}

int jxdr_proc_num(JXDR* message) {
    return message ? message->x_hr.fn : 0;
}

char* jxdr_to_string(JXDR* message) {
    if (!message || !message->x_hd) return nullptr;
    return json_dumps(message->x_hd, JSON_ENSURE_ASCII);
}

int jxdr_set_param(JXDR* message, json_t* value) {
    if (!message || !message->x_hd || !value) {
        if (value) json_decref(value);
        return -1;
    }
    return json_object_set_new(message->x_hd, "param", value) == 0 ? 0 : -1;
}

char* jxdr_reply(JXDR* message, jxdr_codec codec, void* record) {
    if (!message || !codec) return nullptr;
    message->x_op = JXDR_ENCODE;
    message->x_hr.type = JXDR_REPLY;
    message->x_hr.st = 0;
    // Since jxdr_header replaces the root, any params the message held are lost, and only what
    // codec encodes goes into the reply text.
    if (jxdr_header(message) != 0) return nullptr;
    codec(message, record);
    return jxdr_to_string(message);
}

int jxdr_call() {
    return 0;
}

int _jxdr_inc_seq() {
    return ++g_seq;
}

int jxdr_get_seq() {
    return g_seq;
}

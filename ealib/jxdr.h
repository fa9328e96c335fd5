// One protocol message: its JSON envelope ("ver", "type", "seq", "fn",
// "status", "param"), the direction it is used in, and its parameter pool in
// which every record and text of the message lives.
#pragma once

#include <jansson.h>

#include <string>
#include <string_view>

#include "util.h"

// Message modes.
enum { JXDR_ENCODE = 1, JXDR_DECODE = 2 };
// Message types in the envelope.
enum { JXDR_CALL = 1, JXDR_REPLY = 2 };

struct JXDR_Header {
    int ver;
    int type;
    int seq;
    int st;  // the envelope's "status"
    int fn;
};

struct JXDR {
    int x_op = 0;
    JXDR_Header x_hr = {};
    json_t* x_hd = nullptr;  // the JSON root, owned
    MemPool x_param;         // the parameter pool
};

// Process-wide sequence counter of call messages.
extern int g_seq;

int jxdr_header(JXDR* message);
JXDR* jxdr_create(const char* text);
JXDR* jxdr_create_call(int fn);
JXDR* jxdr_create_reply(JXDR* request);
char* jxdr_param_alloc(JXDR* message, int n);
int jxdr_destroy(JXDR* message);
int jxdr_proc_num(JXDR* message);
// The message as reply text (ASCII only, non-ASCII as \u escapes); the
// caller frees it with free().
char* jxdr_to_string(JXDR* message);
int jxdr_call();
int _jxdr_inc_seq();
int jxdr_get_seq();

// Puts value under "param" in the message's root (taking over the reference).
// 0, or -1 when there is no root or value.
int jxdr_set_param(JXDR* message, json_t* value);

// Text as it may go on the wire: at most max bytes of text (up to its first
// NUL), every byte that does not belong to a well-formed UTF-8 sequence
// replaced by "?". False for no text.
bool jxdr_wire_text(const char* text, size_t max, std::string& out);
// True when the bytes are well-formed UTF-8 (what the JSON library accepts).
bool jxdr_valid_utf8(std::string_view text);

// A codec encodes a record into a message or decodes a message into a
// record; result codecs given no record allocate an empty one in the
// message's pool. Each codec is written for its own record type; jxdr_any
// turns it into the untyped form that tables and ExecProto::call use.
using jxdr_codec = int (*)(JXDR* message, void*& record);

namespace jxdr_detail {
template <typename F>
struct codec_record;
template <typename R>
struct codec_record<int (*)(JXDR*, R*&)> {
    using type = R;
};
}  // namespace jxdr_detail

template <auto Codec>
int jxdr_any(JXDR* message, void*& record) {
    using Record = typename jxdr_detail::codec_record<decltype(Codec)>::type;
    Record* typed = static_cast<Record*>(record);
    int rc = Codec(message, typed);
    record = typed;
    return rc;
}

// Makes message a reply (encode mode, type 2, new header), encodes record
// into it with codec and returns the text as jxdr_to_string does.
char* jxdr_reply(JXDR* message, jxdr_codec codec, void* record);

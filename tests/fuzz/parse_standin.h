// fuzz/parse_standin.h - what the client input parser calls outside itself,
// stood in for its fuzzer: links that are records only, an authorization
// that lets every client in, and request handlers and an error writer that
// write down what they were given.
#pragma once
#include <cstdint>
#include <vector>

struct ProxyClient;

// What a request handler ('Q': major opcode, length, hash of the bytes) or
// the error writer ('E': error code, bad value) was given.
struct Seen {
    char kind;
    uint32_t code;
    uint32_t length;
    uint64_t hash;
    bool operator==(const Seen &other) const
    {
        return kind == other.kind && code == other.code && length == other.length &&
               hash == other.hash;
    }
};
extern std::vector<Seen> standinSeen;

// The log, silent (the refusals and errors would log a line for every
// input), the ProxyState and one real display; once, with the program's
// arguments.
void standinInit(char **argv);
// A client as the listener makes it, and its release with its links.
ProxyClient *standinNewClient();
void standinFreeClient(ProxyClient *client);

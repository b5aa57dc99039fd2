// libxml2 reading a document into a tree and writing a tree back out: the peer
// the schema binders' benchmarks are measured against, used as its users use it.
#pragma once

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

// Each iteration parses text into a tree and frees it (the caller sets what an iteration counts).
inline void ZetBenchLibxml2Read(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "bench.xml", nullptr, XML_PARSE_NONET);
        if (doc == nullptr)
            state.SkipWithError("libxml2 parse failed");
        xmlFreeDoc(doc);
    }
}

// Each iteration writes out the tree parsed once from text.
inline void ZetBenchLibxml2Dump(benchmark::State &state, const std::string &text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "bench.xml", nullptr, XML_PARSE_NONET);
    for (auto _ : state) {
        xmlChar *dumped = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &dumped, &size);
        if (dumped == nullptr)
            state.SkipWithError("libxml2 dump failed");
        xmlFree(dumped);
    }
    xmlFreeDoc(doc);
}

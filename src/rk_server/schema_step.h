#pragma once

#include <span>

namespace rovak::server {

// One step that brings a store's database up to date: the schema version it leads
// to and the SQL that gets there. Each backend lists its steps in order, and a
// database runs those past its version.
struct SchemaStep {
    int version;
    const char* sql;
};

// The version a database reaches after every step.
constexpr int latest_version(std::span<const SchemaStep> steps) {
    return steps.back().version;
}

}  // namespace rovak::server

#include "daemon/modem/link_hooks.h"

#include <cstring>

#include "daemon/modem/modem_reader.h"

namespace
{
struct handler_row {
    unit_kind kind = unit_kind::none;
    const char *prefix = nullptr;
    unsolicited_handler handler = nullptr;
    handler_timing timing = handler_timing::after_exchange;
};

// The registration table: filled once at start-up and never part of the process state, so a
// test's reset of the state record keeps it.
struct registrations {
    handler_row rows[link_handler_slots];
    int count = 0;
    link_duties duties;
};

registrations &table()
{
    static registrations t;
    return t;
}
} // namespace

bool link_register_unsolicited(unit_kind kind, const char *prefix, unsolicited_handler handler,
                               handler_timing timing)
{
    if (prefix == nullptr || handler == nullptr) {
        return false;
    }
    registrations &t = table();
    for (int i = 0; i < t.count; ++i) {
        if (t.rows[i].kind == kind && strcmp(t.rows[i].prefix, prefix) == 0) {
            t.rows[i].handler = handler;
            t.rows[i].timing = timing;
            return true;
        }
    }
    if (t.count >= link_handler_slots) {
        return false;
    }
    t.rows[t.count++] = handler_row{kind, prefix, handler, timing};
    return true;
}

void link_register_duties(const link_duties &duties)
{
    link_duties &d = table().duties;
    if (duties.take_pushed != nullptr) {
        d.take_pushed = duties.take_pushed;
    }
    if (duties.check_storage != nullptr) {
        d.check_storage = duties.check_storage;
    }
}

bool link_dispatch_unsolicited(const modem_unit &u)
{
    const registrations &t = table();
    for (int i = 0; i < t.count; ++i) {
        // The first matching row wins, so among rows of one kind a longer prefix must be
        // registered before a shorter one it begins with: "+CMT" registered first would also take
        // a "+CMTI" line.
        if (t.rows[i].kind == u.kind && unit_starts_with(u, t.rows[i].prefix)) {
            t.rows[i].handler(u);
            return true;
        }
    }
    return false;
}

bool link_record_at_once(const modem_unit &u)
{
    const registrations &t = table();
    for (int i = 0; i < t.count; ++i) {
        if (t.rows[i].kind == u.kind && unit_starts_with(u, t.rows[i].prefix)) {
            if (t.rows[i].timing != handler_timing::at_once) {
                return false;
            }
            t.rows[i].handler(u);
            return true;
        }
    }
    return false;
}

void link_take_pushed()
{
    if (table().duties.take_pushed != nullptr) {
        table().duties.take_pushed();
    }
}

int link_check_storage()
{
    return table().duties.check_storage != nullptr ? table().duties.check_storage() : 0;
}

void link_clear_registrations()
{
    // Assigning a fresh table drops the duties along with the rows.
    table() = registrations{};
}

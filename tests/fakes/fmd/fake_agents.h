/* fake_agents.h: recording doubles of the fault-module interface and the SLM, for dispatcher tests. */
#ifndef TOVA_FAKE_AGENTS_H
#define TOVA_FAKE_AGENTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libtova.h"

namespace fake_agents {

/* One call into a double, in the order the calls were made (one journal for all). */
struct Call {
    std::string what{};        /* "slm_init", "slm_event", "slm_fini", "init", "recv", "fini", "unregister" */
    std::string module{};      /* "tova-diagnosis", "tova-retire"; empty for the SLM */
    std::string event_class{};
    std::string subclass{};
    const void *payload = nullptr;              /* identity of the delivered list */
    std::map<std::string, std::string> members{}; /* the delivered payload, rendered as text */
    bool operator==(const Call &) const = default;
};

std::vector<Call> calls();
/* Only the deliveries ("recv" and "slm_event"). */
std::vector<Call> deliveries();
/* Waits until at least `count` deliveries were journalled; false after `seconds`. */
bool wait_deliveries(size_t count, int seconds = 30);
/* Waits until at least `count` deliveries of `event_class` were journalled. */
bool wait_deliveries_of(const std::string &event_class, size_t count, int seconds = 30);
void clear();

/* Start-up faults: the SLM's init result, a module that never registers, an unknown name. */
void set_slm_init_result(int result);
void set_module_fails_init(const std::string &module, bool fails);
void set_module_missing(const std::string &module, bool missing);

/* Makes the delivery of `event_class` block inside the module or SLM until release();
 * entered() becomes true once a delivery is blocked there. */
void hold(const std::string &event_class);
bool wait_entered(int seconds = 30);
void release();

/* The pool handle the SLM was started with. */
libtova_handle_t *slm_handle();

/* Renders a name-value list's members as text: strings as they are, numbers in
 * decimal, arrays joined with ',', booleans as "", nested lists as "{...}". */
std::map<std::string, std::string> render(nvlist_handle list);

/* Journals one call (used by the doubles). */
void record(Call call);
/* Blocks if the event is held (used by the doubles, on the consumer thread). */
void maybe_hold(const char *event_class);

}  // namespace fake_agents

#endif

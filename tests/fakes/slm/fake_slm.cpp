// fake_slm.cpp: a recording SLM whose start-up result the test chooses.
#include "fake_agents.h"

namespace fake_agents {
int slm_init_result(libtova_handle_t *handle);
}

extern "C" {

int tova_slm_init(libtova_handle_t *handle)
{
    fake_agents::record({"slm_init"});
    return fake_agents::slm_init_result(handle);
}

void tova_slm_fini(void)
{
    fake_agents::record({"slm_fini"});
}

int tova_slm_event(const char *event_class, const char *subclass, nvlist_handle payload)
{
    fake_agents::maybe_hold(event_class);
    fake_agents::record({"slm_event", "", event_class, subclass, payload, fake_agents::render(payload)});
    return 0;
}

}  // extern "C"

#pragma once

#include "shell/gtk/glib_ptr.hpp"
#include "shell/single_instance.hpp"

#include <gio/gio.h>

namespace velmora::shell::gtk {

// GApplication uniqueness: the application's identifier is owned as a name on the session bus,
// and a later copy activates an action of the owner's application with its payload. The bus drops
// the name of a copy that died, so a crash never blocks the next start.
class GtkInstanceChannel final : public InstanceChannel {
  public:
    // Borrows the application, which outlives the channel.
    explicit GtkInstanceChannel(GApplication* application) : m_application(application) {}
    ~GtkInstanceChannel() override;
    GtkInstanceChannel(const GtkInstanceChannel&) = delete;
    GtkInstanceChannel& operator=(const GtkInstanceChannel&) = delete;

    Role claim(Receiver receiver) override;
    bool hand_over(const std::string& payload) override;
    void release() override;

  private:
    static void on_hand_over(GSimpleAction* action, GVariant* parameter, GtkInstanceChannel* self);

    GApplication* m_application;
    GObjectPtr<GSimpleAction> m_action;
    Receiver m_receiver;
    bool m_owns_name = false;
};

} // namespace velmora::shell::gtk

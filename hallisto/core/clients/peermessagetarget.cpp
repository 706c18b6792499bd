/*
 * Posts a text to a client's peer thread; the answer is set in the callback, since WithPeerThread
 * returns true even for a thread that takes no texts.
 */
#include "hallisto/core/clients/peermessagetarget.h"

#include "hallisto/core/clients/webrtcpeerthreads.h"

bool PostPeerMessage(int16_t client, const std::string& text)
{
    bool posted = false;
    WebrtcPeerThreads().WithPeerThread(client, [&](CThread& thread) {
        if (auto* target = dynamic_cast<IPeerMessageTarget*>(&thread)) {
            target->PostPeerMessage(text);
            posted = true;
        }
    });
    return posted;
}

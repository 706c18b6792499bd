#pragma once
// Which clients and labels carry voice activity. Clients report their own, SIP lines and browser
// peers detect it in their audio and the telephone interface reports its lines; data processing
// tells the panels about every label whose state differs from what they were last told.

/** A client's own voice activity; its own label follows. */
void SetClientVoiceActivity(int client, bool active);

/**
 * A label's voice activity. A change flips the label's mark among the changed labels, so that a
 * state that comes back before data processing looks costs the panels no message.
 */
void SetLabelVoiceActivity(int labelId, bool active);

/** Queues LABEL_VOICE_ACTIVITY for every voice-active label, in label order, to a panel that shows it. */
void SendLabelVoiceActivityStates(int client);

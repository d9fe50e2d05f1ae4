// The update bracket: what the outermost open stops, what the outermost close brings back and in
// which order, and who may close a level.
#include <gtest/gtest.h>

#include "engine/mixer/qkmixerbracket.h"
#include "mixer_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// A mixer's device steps as the bracket sees them: each records its call and keeps the state
// bits the real steps keep.
class FakeTarget : public IQKUpdateTarget {
 public:
  // Both arguments are kept as references, so the state and the recorder must outlive this object.
  FakeTarget(tQKMIXERSTATE& s, CallRecorder& rec) : m_s(s), m_rec(rec) {}
  LONGLONG clock = -1;  // < 0: no clock bus
  IDriverModelDevice* dmd = nullptr;
  // Tests set these to make one step fail. A failing step still records its call but leaves its
  // mode bit unset, as a real failure would.
  HRESULT connectAnswer = S_OK, cueAnswer = S_OK, startAnswer = S_OK;
  bool deviceObject = false;

  bool GetClockPosition(LONGLONG* p) override {
    // On false, `*p` is not written, so a caller may read the position only after true.
    if (clock < 0) return false;
    *p = clock;
    return true;
  }
  // The switch value goes into the recorded name, so "Processing(0)" and "Processing(1)" tell off
  // from on in the expected lists. Only the processing bit changes; the other run bits stay.
  HRESULT SetProcessingEnabled(DWORD on) override {
    on ? m_s.run.fetch_or(QKRUN_PROCESSING) : m_s.run.fetch_and(~QKRUN_PROCESSING);
    return Note("Processing(" + std::to_string(on) + ")");
  }
  IDriverModelDevice* DriverModelDevice() override { return dmd; }
  HRESULT StopMIDIPorts() override { return Note("StopMIDIPorts"); }
  // Clears cued, playing and recording together but leaves the connected bits, which only
  // DisconnectDevices takes away.
  HRESULT StopRunning() override {
    m_s.mode.fetch_and(~(QKMODE_CUED | QKMODE_PLAYING | QKMODE_RECORDING));
    return Note("StopRunning");
  }
  void NotifyHostStopped() override { Note("Host10"); }
  HRESULT StopMonitor() override { return Note("StopMonitor"); }
  HRESULT StartMonitor() override { return Note("StartMonitor"); }
  HRESULT CloseMIDIDevices() override {
    m_s.run.fetch_and(~QKRUN_MIDI_OPEN);
    return Note("CloseMIDI");
  }
  HRESULT CloseAudioDevices() override {
    m_s.run.fetch_and(~QKRUN_AUDIO_OPEN);
    return Note("CloseAudio");
  }
  HRESULT OpenAudioDevices() override {
    m_s.run.fetch_or(QKRUN_AUDIO_OPEN);
    return Note("OpenAudio");
  }
  HRESULT OpenMIDIDevices() override {
    m_s.run.fetch_or(QKRUN_MIDI_OPEN);
    return Note("OpenMIDI");
  }
  HRESULT DisconnectDevices() override {
    m_s.mode.fetch_and(~(QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED));
    return Note("Disconnect");
  }
  // Recorded before the answer is checked, so a failed connect still shows up in the call list
  // while QKMODE_CONNECTED stays clear.
  HRESULT ConnectDevices() override {
    Note("Connect");
    if (FAILED(connectAnswer)) return connectAnswer;
    m_s.mode.fetch_or(QKMODE_CONNECTED);
    return S_OK;
  }
  HRESULT DisconnectMIDIPorts() override { return Note("DisconnectMIDI"); }
  HRESULT ConnectMIDIPorts() override { return Note("ConnectMIDI"); }
  HRESULT ReapplyPlayLength() override { return Note("PlayLength"); }
  // The position becomes part of the recorded name: a cue at 5000 reads "Cue(5000)", which is how
  // the lists check where playback restarts.
  HRESULT CueDevices(LONGLONG p) override {
    Note("Cue(" + std::to_string(p) + ")");
    if (SUCCEEDED(cueAnswer)) m_s.mode.fetch_or(QKMODE_CUED);
    return cueAnswer;
  }
  HRESULT StartRunning(LONGLONG p) override {
    Note("Start(" + std::to_string(p) + ")");
    if (SUCCEEDED(startAnswer)) m_s.mode.fetch_or(QKMODE_PLAYING);
    return startAnswer;
  }
  bool HasDeviceObject() override { return deviceObject; }
  HRESULT RebuildDevices() override { return Note("Rebuild"); }

 private:
  // Returns S_OK so that a step which cannot fail can record and answer in one statement.
  HRESULT Note(std::string c) {
    m_rec.Add(std::move(c));
    return S_OK;
  }
  tQKMIXERSTATE& m_s;
  CallRecorder& m_rec;
};

class Bracket : public ::testing::Test {
 protected:
  // A playing mixer: processing on, devices connected and open, playing at 5000.
  void Playing() {
    // QKRUN_MIDI_OPEN is left out, and so the expected lists hold neither "CloseMIDI" nor
    // "OpenMIDI".
    state.run = QKRUN_PROCESSING | QKRUN_AUDIO_OPEN;
    state.mode = QKMODE_CONNECTED | QKMODE_CUED | QKMODE_PLAYING;
    target.clock = 5000;
  }
  // Declaration order matters: target binds to state and rec, and bracket is built from state and
  // target, so each must come after what it uses.
  tQKMIXERSTATE state;
  CallRecorder rec;
  FakeTarget target{state, rec};
  CQKUpdateBracket bracket{state, target};
};

// Audio closes before the devices disconnect; kRestart mirrors this by connecting before it opens
// audio. Processing goes off first and comes back last.
const Calls kStopPlaying = {"Processing(0)", "StopMIDIPorts", "StopRunning", "Host10", "CloseAudio", "Disconnect"};
const Calls kRestart = {"Connect", "OpenAudio", "PlayLength", "Cue(5000)", "Start(5000)", "Processing(1)"};

TEST_F(Bracket, NestedLevelsOnlyTheOutermostStopsAndRestartsAtTheSnapshot) {
  Playing();
  EXPECT_EQ(bracket.EndUpdate(), S_FALSE);  // nothing open
  EXPECT_EQ(bracket.BeginUpdate(), 0);
  // The list is compared from the start of the test, so it also proves that the EndUpdate with
  // nothing open made no calls.
  EXPECT_EQ(rec.Calls(), kStopPlaying);
  target.clock = 9999;  // moved meanwhile: the restart still uses the snapshot
  EXPECT_EQ(bracket.BeginUpdate(), 0);
  // An inner close answers 0, the same value as S_OK, so only the unchanged call list shows that
  // nothing was restarted here.
  EXPECT_EQ(bracket.EndUpdate(), 0);
  EXPECT_EQ(rec.Calls(), kStopPlaying);
  rec.Clear();
  EXPECT_EQ(bracket.EndUpdate(), S_OK);
  EXPECT_EQ(rec.Calls(), kRestart);
  EXPECT_EQ(state.run.load(), QKRUN_PROCESSING | QKRUN_AUDIO_OPEN);
  EXPECT_EQ(bracket.EndUpdate(), S_FALSE);
}

TEST_F(Bracket, IdleMixerWithConnectedDevicesOnlyReconnects) {
  // No run bits and no clock: the bracket has only the connection to undo, so no processing, audio
  // or transport step is expected.
  state.mode = QKMODE_CONNECTED;
  bracket.BeginUpdate();
  EXPECT_EQ(bracket.EndUpdate(), S_OK);
  EXPECT_EQ(rec.Calls(), (Calls{"Disconnect", "Connect"}));
}

TEST_F(Bracket, FailedReconnectReturnsItsCodeAndDoesNotRestart) {
  Playing();
  bracket.BeginUpdate();
  rec.Clear();
  target.connectAnswer = E_FAIL;
  EXPECT_EQ(bracket.EndUpdate(), E_FAIL);
  // The list ends at the failed connect: no open, cue or start follows, and processing stays off.
  // A failed start differs, as there "Processing(1)" still comes last.
  EXPECT_EQ(rec.Calls(), Calls{"Connect"});
  EXPECT_FALSE(bracket.IsApplying());
  EXPECT_EQ(state.run.load() & QKRUN_PROCESSING, 0u);
  // The next bracket starts from fresh bits: nothing runs, so nothing restarts.
  rec.Clear();
  target.connectAnswer = S_OK;
  bracket.BeginUpdate();
  EXPECT_EQ(bracket.EndUpdate(), S_OK);
  // Not even "Disconnect" appears, because the failed connect left QKMODE_CONNECTED clear.
  EXPECT_EQ(rec.Calls(), Calls{});
}

TEST_F(Bracket, FailedStartIsReturnedAndStopsTheDevices) {
  Playing();
  bracket.BeginUpdate();
  rec.Clear();
  target.startAnswer = E_UNEXPECTED;
  EXPECT_EQ(bracket.EndUpdate(), E_UNEXPECTED);
  // The cue had already succeeded and set QKMODE_CUED, so the "StopRunning" after the failed start
  // is what clears it again.
  EXPECT_EQ(rec.Calls(), (Calls{"Connect", "OpenAudio", "PlayLength", "Cue(5000)", "Start(5000)", "StopRunning",
                                "Host10", "Processing(1)"}));
}

TEST_F(Bracket, DriverModelDeviceDoesTheTransportUnlessARenderHostIsAttached) {
  Playing();
  // Shares the fixture's recorder, so its "dmd." calls and the target's own steps land in one list
  // in their true order.
  FakeDriverModelDevice dmd(&rec);
  dmd.transportAnswer = S_OK;
  target.dmd = &dmd;
  bracket.BeginUpdate();
  EXPECT_EQ(bracket.EndUpdate(), S_OK);
  // "dmd.Stop" stands where "StopRunning" and "Host10" were, and cue and start go to the device
  // too; the remaining steps still run on the target.
  EXPECT_EQ(rec.Calls(), (Calls{"Processing(0)", "StopMIDIPorts", "dmd.Stop", "CloseAudio", "Disconnect", "Connect",
                                "OpenAudio", "PlayLength", "dmd.Cue(5000)", "dmd.Start(5000)", "Processing(1)"}));
  rec.Clear();
  state.host = QKHOST_RENDER_HOST;
  bracket.BeginUpdate();
  bracket.EndUpdate();
  // rfind with position 0 can match only at the start of the string, so this checks for the "dmd."
  // prefix.
  for (const std::string& c : rec.Calls()) EXPECT_EQ(c.rfind("dmd.", 0), std::string::npos) << c;
}

TEST_F(Bracket, SuspendHoldsAcrossBracketsAndResumeNeedsASuspend) {
  Playing();
  EXPECT_EQ(bracket.Resume(), S_FALSE);
  EXPECT_EQ(bracket.Suspend(), 0);
  EXPECT_EQ(bracket.Suspend(), 0);
  EXPECT_TRUE(bracket.IsSuspended());
  bracket.BeginUpdate();
  bracket.EndUpdate();
  // Two suspends need two resumes: this one takes the count from two to one and restarts nothing,
  // and neither did the bracket opened and closed in between.
  EXPECT_EQ(bracket.Resume(), 0);
  EXPECT_EQ(state.mode.load() & QKMODE_PLAYING, 0u);  // still stopped
  rec.Clear();
  EXPECT_EQ(bracket.Resume(), S_OK);
  EXPECT_FALSE(bracket.IsSuspended());
  EXPECT_EQ(rec.Calls(), kRestart);
}

TEST_F(Bracket, ADeviceNeverClosesALevelTheHostOpened) {
  Playing();
  bracket.BeginUpdate();
  EXPECT_EQ(bracket.CloseForDevice(), S_FALSE);  // a lone format change
  EXPECT_TRUE(bracket.IsOpen());
  EXPECT_EQ(bracket.OpenForDevice(), 0);
  // Ends just the device's own level, inside the host's, so the devices stay stopped until the
  // host's EndUpdate.
  EXPECT_EQ(bracket.CloseForDevice(), 0);
  EXPECT_TRUE(bracket.IsOpen());
  EXPECT_EQ(state.mode.load() & QKMODE_PLAYING, 0u);
  rec.Clear();
  EXPECT_EQ(bracket.EndUpdate(), S_OK);
  EXPECT_EQ(rec.Calls(), kRestart);
}

TEST_F(Bracket, DeviceRequestAndChangeFormABracketAndALoneRequestEndsWithTheHosts) {
  Playing();
  // Request then change, from the device alone: one full bracket.
  EXPECT_EQ(bracket.OpenForDevice(), 0);
  EXPECT_EQ(bracket.OpenForDevice(), 0);  // repeated: no second level
  rec.Clear();
  // One close is enough after two requests, since the second added no level.
  EXPECT_EQ(bracket.CloseForDevice(), S_OK);
  EXPECT_EQ(rec.Calls(), kRestart);
  EXPECT_FALSE(bracket.IsOpen());

  // A request that never gets its change: the host's next bracket brings the devices back.
  bracket.OpenForDevice();
  EXPECT_EQ(state.run.load() & QKRUN_AUDIO_OPEN, 0u);
  bracket.BeginUpdate();
  rec.Clear();
  // A single EndUpdate ends the host's level and the device's leftover one; otherwise the bracket
  // would stay open and the audio closed.
  EXPECT_EQ(bracket.EndUpdate(), S_OK);
  EXPECT_EQ(rec.Calls(), kRestart);
  EXPECT_FALSE(bracket.IsOpen());
  EXPECT_NE(state.run.load() & QKRUN_AUDIO_OPEN, 0u);
  EXPECT_EQ(bracket.CloseForDevice(), S_FALSE);  // its late change closes nothing
}

TEST_F(Bracket, PendingRebuildRunsAfterTheRestartWithADeviceObject) {
  state.mode = QKMODE_CONNECTED;
  target.deviceObject = true;
  // Set before the bracket opens, yet the rebuild runs only after "Connect", and running it clears
  // the flag.
  bracket.SetRebuildPending();
  bracket.BeginUpdate();
  bracket.EndUpdate();
  EXPECT_EQ(rec.Calls(), (Calls{"Disconnect", "Connect", "Rebuild"}));
  EXPECT_FALSE(bracket.IsRebuildPending());
}

}  // namespace

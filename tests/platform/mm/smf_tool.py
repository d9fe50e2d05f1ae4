#!/usr/bin/python3
# Standard MIDI files through python3-mido, for the MIDI device tests.
#   dump FILE   type, ticks per beat, then each event of each track: "<absolute tick> <what>"
#               (message bytes in hex, "tempo N", "end")
#   play FILE   each message in playing order: "<ms from the start> <bytes in hex>"
#   make FILE   a type-1 source: tempo changes, a note, MTC quarter frames, system-exclusive data
import sys
import mido


def dump(path):
    mid = mido.MidiFile(path)
    print("type", mid.type)
    print("tpb", mid.ticks_per_beat)
    for track in mid.tracks:
        tick = 0
        for msg in track:
            tick += msg.time
            if msg.type == "set_tempo":
                print(tick, "tempo", msg.tempo)
            elif msg.type == "end_of_track":
                print(tick, "end")
            elif not msg.is_meta:
                print(tick, bytes(msg.bytes()).hex())


def play(path):
    now = 0.0
    for msg in mido.MidiFile(path):
        now += msg.time
        if not msg.is_meta:
            print(round(now * 1000), bytes(msg.bytes()).hex())


def make(path):
    mid = mido.MidiFile(type=1, ticks_per_beat=480)
    tempo = mido.MidiTrack()
    tempo.append(mido.MetaMessage("set_tempo", tempo=480000, time=0))
    tempo.append(mido.MetaMessage("set_tempo", tempo=240000, time=960))
    music = mido.MidiTrack()
    music.append(mido.Message("note_on", channel=0, note=60, velocity=100, time=0))
    for i in range(8):
        music.append(mido.Message("quarter_frame", frame_type=i, frame_value=i + 1, time=100))
    music.append(mido.Message("control_change", channel=3, control=7, value=127, time=200))
    music.append(mido.Message("note_off", channel=0, note=60, velocity=0, time=200))
    music.append(mido.Message("sysex", data=[0x7E, 0x7F, 0x09, 0x01], time=0))
    mid.tracks += [tempo, music]
    mid.save(path)


{"dump": dump, "play": play, "make": make}[sys.argv[1]](sys.argv[2])

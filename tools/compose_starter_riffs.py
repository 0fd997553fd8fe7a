#!/usr/bin/env python3
"""Composes the riffs of Kelvoro's starter collection as Standard MIDI Files.

Every riff below is original, written for this project, and is published with the rest of Kelvoro
under the project's licence (MIT, see LICENSE at the root of the repository).

Each riff is a short call of 2 to 4 bars in one style (blues, swing, bossa, funk, ballad, rock) with
a sax track plus an accompaniment that outlines the harmony: a bass, a comping instrument (piano,
guitar, clavinet or electric piano) and drums on channel 10 (channel 9 counted from 0), so that the
silent pass of the game still has a band to answer over. The tracks of a file, in order: a conductor
track of meta events, the sax (the first track carrying channel messages, named "<Sax> Sax" and set
to that saxophone's General MIDI program), the bass, the comping instrument and the drums.

Melodies are written in scale degrees of the riff's key so that a line reads as music: "b3'/8" is
the minor third of the key one octave up, an eighth note long. The degree and the duration are
joined by "/"; an octave mark "'" raises by an octave and "," lowers by one; "r" is a rest.
Durations are 1, 2, 4, 8, 16 (whole to sixteenth), "." adds half, "t" makes a triplet. A trailing
"~" ties a note to the next one of the same pitch, "^" plays it short, ">" accents it. Bars are
separated by "|" and each must hold exactly four beats. Chords are written the same way, one or two
per bar: "2:m7 5:7 | 1:maj7" is a ii-V-I. The script places each melody in the octave that keeps it
inside the tessitura of the saxophone it is written for, and fails when it cannot.

Usage: compose_starter_riffs.py <output folder>
Deterministic: the same script writes the same files, byte for byte.
"""

import os
import random
import re
import sys
import zlib
from dataclasses import dataclass
from fractions import Fraction

import mido

PPQN = 480
BEATS_PER_BAR = 4

# Sounding tessitura and General MIDI program of each saxophone.
SAXES = {
    "Soprano": (64, 56, 88),
    "Alto": (65, 49, 81),
    "Tenor": (66, 44, 76),
    "Baritone": (67, 37, 69),
}

PITCH_CLASSES = {"C": 0, "Db": 1, "D": 2, "Eb": 3, "E": 4, "F": 5, "Gb": 6, "G": 7, "Ab": 8,
                 "A": 9, "Bb": 10, "B": 11}
DEGREES = {"1": 0, "#1": 1, "b2": 1, "2": 2, "#2": 3, "b3": 3, "3": 4, "4": 5, "#4": 6, "b5": 6,
           "5": 7, "#5": 8, "b6": 8, "6": 9, "b7": 10, "7": 11}
QUALITIES = {
    "5": (0, 7), "maj": (0, 4, 7), "min": (0, 3, 7), "6": (0, 4, 7, 9), "m6": (0, 3, 7, 9),
    "maj7": (0, 4, 7, 11), "m7": (0, 3, 7, 10), "7": (0, 4, 7, 10), "9": (0, 4, 7, 10),
    "7#9": (0, 4, 7, 10), "7b9": (0, 4, 7, 10), "m7b5": (0, 3, 6, 10),
}
# Chord tones a comping hand plays, above the root: guide tones first, then colour.
VOICINGS = {
    "5": (0, 7), "maj": (0, 4, 7), "min": (0, 3, 7), "6": (4, 9, 14, 7), "m6": (3, 9, 14, 7),
    "maj7": (4, 11, 14, 7), "m7": (3, 10, 14, 7), "7": (4, 10, 14, 9), "9": (4, 10, 14, 7),
    "7#9": (4, 10, 15, 7), "7b9": (4, 10, 13, 7), "m7b5": (3, 10, 6, 0),
}

# General MIDI drum notes.
KICK, SIDE_STICK, SNARE, CLOSED_HAT, PEDAL_HAT, OPEN_HAT = 36, 37, 38, 42, 44, 46
CRASH, RIDE, LOW_TOM, MID_TOM, HIGH_TOM = 49, 51, 45, 47, 50

SAX_CHANNEL, BASS_CHANNEL, COMP_CHANNEL, DRUM_CHANNEL = 0, 1, 2, 9


@dataclass
class Riff:
    style: str
    key: str       # "F", "Bb", "Dm" (D minor)
    tempo: int     # quarter notes per minute
    sax: str       # the saxophone it is written for
    level: str     # easy, medium, hard
    chords: str
    melody: str
    feel: str = ""  # a variant of the style's band: "shuffle" or "jazz" for the blues
    place: str = "mid"  # where the line sits in the tessitura: mid, high or low


# The riffs. Easy ones hold a few notes in the middle of the range; hard ones run fast, leap wide
# and reach the edges of the tessitura.
RIFFS = [
    # Blues: guide tones (the third and the seventh) on the strong beats, blue notes between.
    Riff("Blues", "F", 100, "Alto", "easy", "1:7 | 4:7",
         "r/8 b3/8 3/4 5/4 r/4 | b7/4 6/8 5/8~ 5/4 r/4", feel="shuffle"),
    Riff("Blues", "Bb", 92, "Tenor", "easy", "1:7 | 1:7",
         "5/4 b7/8 1'/8~ 1'/4 b7/8 5/8 | b3/8 3/8 1/4~ 1/2", feel="jazz"),
    Riff("Blues", "C", 96, "Baritone", "easy", "1:7 | 4:7 | 1:7 | 1:7",
         "1/8 b3/8 1/8 b3/8~ b3/2 | 4/8 b3/8 1/4 r/2 | 1/8 b3/8 1/8 b3/8~ b3/4 4/4"
         " | #4/8 5/8~ 5/2 r/4", feel="shuffle"),
    Riff("Blues", "Eb", 120, "Alto", "medium", "1:7 | 4:7 | 1:7 | 5:7",
         "r/8 5/8 b7/8 1'/8 b3'/8 1'/8 b7/8 5/8 | 6/4 b3'/8 2'/8~ 2'/4 r/4"
         " | 1'/8 b7/8 5/8 #4/8 4/8 b3/8 1/4 | r/8 7,/8 2/8 4/8~ 4/4 r/4", feel="jazz"),
    Riff("Blues", "G", 132, "Soprano", "medium", "1:7 | 4:7",
         "1'/8t b7/8t 5/8t b7/4 1'/8 b3'/8~ b3'/8 3'/8 | 5'/4 b3'/8 1'/8 b7/8 6/8~ 6/4",
         feel="shuffle"),
    Riff("Blues", "Bb", 88, "Baritone", "medium", "1:7 | 1:7 | 4:7 | 4:7",
         "1/8 1/8 b3/8 3/8 5/4 b7/8 5/8 | b3/8 1/8~ 1/2 r/4 | 4/8 4/8 b6/8 6/8 1'/4 b3'/8 1'/8"
         " | b6/8 4/8~ 4/2 r/4", feel="shuffle"),
    Riff("Blues", "F", 144, "Tenor", "hard", "1:7 | 4:7 | 1:7 | 5:7",
         "5'/8 4'/8 b3'/8 3'/8 5'/8 b7'/8 1''/8t b7'/8t 5'/8t | 6'/8 5'/8 b3'/8 1'/8 6/8 4/8 b3/8 3/8"
         " | 5/8 b7/8 1'/8 3'/8 5'/8 3'/8 1'/8 b7/8 | 2'/8 1'/8 b7/8 7/8 5/4 r/4", feel="jazz"),
    Riff("Blues", "C", 160, "Alto", "hard", "1:7 | 4:7 | 1:7 | 5:7",
         "1/8t b3/8t 3/8t 5/8t b7/8t 1'/8t b3'/4 3'/8 1'/8 | 6'/4 5'/8 b3'/8 1'/8 6/8 5/8 b3/8"
         " | 3/4 5/8 1'/8 3'/8 5'/8~ 5'/4 | 4'/8 2'/8 7/8 5/8 4/8 2/8 7,/4", feel="jazz",
         place="high"),
    Riff("Blues", "Bb", 112, "Soprano", "hard", "1:7 | 4:7 | 1:7 | 5:7",
         "5/8 b7/8 1'/8 b3'/8 3'/8 5'/8~ 5'/4 | 1''/4 6'/8 b3'/8 1'/8 6/8 4/4"
         " | r/8 5/8 b7/8 2'/8 3'/8 5'/8 b7'/8 1''/8 | 2''/4 1''/8 b7'/8 5'/8 4'/8 2'/4",
         feel="shuffle", place="high"),

    # Swing: ii-V-I lines, the seventh of the V falling to the third of the I.
    Riff("Swing", "Bb", 120, "Tenor", "easy", "2:m7 5:7 | 1:maj7",
         "2/8 4/8 5/8 6/8 5/4 4/4 | 3/2. r/4"),
    Riff("Swing", "F", 132, "Alto", "easy", "1:6 6:m7 | 2:m7 5:7",
         "5/4 6/8 5/8~ 5/4 3/4 | 4/4 6/8 4/8~ 4/4 r/4"),
    Riff("Swing", "C", 112, "Baritone", "easy", "2:m7 5:7 | 1:6",
         "r/4 2/8 4/8~ 4/4 7,/4 | 1/2. r/4"),
    Riff("Swing", "Eb", 160, "Alto", "medium", "2:m7 5:7 | 1:maj7 6:7 | 2:m7 5:7 | 1:6",
         "6/8 5/8 4/8 2/8 4/8 5/8 6/8 7/8 | 1'/4 5/8 3/8~ 3/4 b2'/4"
         " | 1'/8 6/8 4/8 2/8 4/8 2/8 7,/8 5,/8 | r/8 3/8 5/8 1/8~ 1/2"),
    Riff("Swing", "G", 144, "Soprano", "medium", "1:maj7 | 6:7 | 2:m7 | 5:7",
         "r/8 3/8 5/8 7/8 2'/4 1'/8 7/8 | #1'/4 3'/8 5'/8 4'/8 3'/8 #1'/8 6/8"
         " | 1'/4 2'/8 3'/8 1'/8 6/8 4/8 2/8 | 7/4 2'/8 4'/8~ 4'/2"),
    Riff("Swing", "Bb", 176, "Baritone", "medium", "2:m7 5:7 | 1:maj7",
         "2'/8 1'/8 6/8 4/8 5/8 7/8 2'/8 4'/8 | 3'/4 1'/8 6/8 7/8 5/8~ 5/4"),
    Riff("Swing", "F", 200, "Alto", "hard", "2:m7 5:7 | 1:maj7 | 4:m7 b7:7 | 1:maj7",
         "2/8 4/8 6/8 1'/8 7/8 2'/8 4'/8 6'/8 | 5'/8t 4'/8t 3'/8t 1'/8 7/8 5/8 3/8 1/4"
         " | b6/8 4/8 b3/8 1/8 2/8 4/8 b6/8 1'/8 | 7/8 3'/8 5'/8 7'/8~ 7'/4 r/4"),
    Riff("Swing", "Db", 184, "Tenor", "hard", "2:m7 5:7 | 1:maj7 6:7 | 2:m7 5:7 | 1:6",
         "6,/8 1/8 2/8 4/8 5/8t 7/8t 2'/8t 4'/4 | 3'/4 1'/8 5/8 #1'/4 6/8 3/8"
         " | 4/8t 6/8t 1'/8t 2'/8 4'/8 5'/8 4'/8 2'/8 7/8 | 1'/4 6/8 5/8 3/8 1/8~ 1/4"),
    Riff("Swing", "Ab", 168, "Baritone", "hard", "1:6 6:7 | 2:m7 5:7",
         "1/8t 3/8t 5/8t 6/8 1'/8 #1'/8 3'/8 5'/8 3'/8 | 4'/4 2'/8 6/8 5/8 7,/8 4/4"),

    # Bossa nova: long notes across the bar line over a syncopated guitar.
    Riff("Bossa", "Dm", 132, "Alto", "easy", "1:m7 | 4:m7",
         "r/8 5/8~ 5/2 4/8 b3/8 | 4/4. b3/8~ b3/2"),
    Riff("Bossa", "F", 126, "Tenor", "easy", "1:maj7 | 2:m7 5:7",
         "3/4. 2/8~ 2/4 1/4 | 2/4. 4/8~ 4/2"),
    Riff("Bossa", "G", 120, "Soprano", "easy", "1:maj7 | b7:7",
         "5/8 3/8~ 3/2. | b7/8 5/8~ 5/2."),
    Riff("Bossa", "C", 136, "Alto", "medium", "1:maj7 | 6:7 | 2:m7 | 5:7",
         "r/8 3/8 5/8 7/8~ 7/4 6/8 5/8 | #1'/4. 3'/8~ 3'/4 5/4 | 4/4. 6/8~ 6/4 1'/4"
         " | 7/4. 4/8~ 4/2"),
    Riff("Bossa", "Am", 124, "Baritone", "medium", "1:m7 | 4:m7 | b7:7 | b3:maj7",
         "b7/4. 5/8~ 5/4 b3/4 | b3/4. 1/8~ 1/4 b6,/4 | 2/4. 4/8~ 4/4 b6/4 | 5/2. r/4"),
    Riff("Bossa", "Eb", 132, "Soprano", "medium", "1:maj7 | 4:m7 b7:7 | 1:maj7 | 1:maj7",
         "5/8 3/8 5/8 7/8~ 7/2 | b6/4. b3/8 2/4. 4/8 | 3/2. 2/8 1/8 | 2/4. 1/8~ 1/2"),
    Riff("Bossa", "Bb", 144, "Tenor", "hard", "1:maj7 | 5:m7 1:7 | 4:maj7 | 4:m7 b7:7",
         "1/8 5/8 3'/8 7/8~ 7/2 | b7'/4. 4'/8 3'/4. 1'/8 | 6/8 3'/8 6'/8~ 6'/2 5'/8"
         " | b6'/4 4'/8 1'/8 2'/4 b7/4"),
    Riff("Bossa", "Em", 140, "Baritone", "hard", "1:m7 | 2:m7b5 5:7b9 | 1:m7 | 1:m6",
         "b7/8 1'/8 b3'/8 5'/8~ 5'/4 4'/8 b3'/8 | 1'/8 b6/8 4/8 2/8 7/8 2'/8 4'/8 b6'/8"
         " | 5'/4 b3'/8 1'/8 b7/8 5/8 b3/8 1/8 | 2/8 b3/8 6/8 1'/8~ 1'/2"),
    Riff("Bossa", "C", 128, "Soprano", "hard", "1:maj7 | 2:m7 5:7 | 3:m7 6:7 | 2:m7 5:7",
         "5/8 7/8 2'/8 3'/8~ 3'/2 | 4'/8 2'/8 6/8 1'/8 7/8 2'/8 4'/8 6'/8"
         " | 5'/4. 3'/8~ 3'/4 #1'/4 | 2'/8 4'/8 6'/8 1''/8 7'/4 5'/4", place="high"),

    # Funk: sixteenth-note syncopation, short notes, ghost notes in the band.
    Riff("Funk", "Em", 96, "Tenor", "easy", "1:m7 | 1:m7",
         "r/8 5/16^ 5/16 b7/8^ r/8 1'/4^ r/4 | r/8 b7/16^ b7/16 5/8^ r/8 b3/4 r/4"),
    Riff("Funk", "A", 100, "Alto", "easy", "1:7 | 1:7",
         "1/8^ r/8 1/8^ b3/16 3/16 5/4 r/4 | b7/8^ r/8 5/8^ 3/8 1/4 r/4"),
    Riff("Funk", "Cm", 92, "Baritone", "easy", "1:m7 | 1:m7",
         "1/4^ r/8 b3/8 4/8 r/8 b3/8 1/8 | r/4 b7,/8 1/8~ 1/4 r/4"),
    Riff("Funk", "D", 104, "Soprano", "medium", "1:9 | 1:9 | 4:9 | 4:9",
         "1'/16 r/16 b7/16 1'/16 r/8 5/8 b7/16 5/16 4/16 b3/16 3/8 1/8"
         " | r/4 1'/16 b3'/16 3'/8 r/8 1'/8 b7/8 5/8 | 6/8^ r/16 6/16 1'/8 6/8 b3'/8 1'/8 6/4"
         " | r/8 4/16 6/16 1'/8 b3'/8~ b3'/4 2'/8 r/8"),
    Riff("Funk", "Gm", 108, "Tenor", "medium", "1:m7 | 1:m7 | 4:7 | 4:7",
         "1/16 1/16 r/8 b3/16 4/16 r/8 5/8^ b7/16 5/16 r/8 4/8 | b3/8 1/8 r/4 r/8 b7,/16 1/16 b3/8 1/8"
         " | 6/8^ r/8 6/16 1'/16 b3'/8 1'/8 6/8 4/4 | r/8 1'/16 b3'/16 4'/8^ b3'/8 1'/4 r/4"),
    Riff("Funk", "Bb", 96, "Alto", "medium", "1:7 | 1:7",
         "1/16 b3/16 3/16 5/16 b7/8 5/16 b7/16 1'/4 r/8 b7/16 5/16 | b3/8^ 1/8 r/16 b7,/16 1/8 r/2"),
    Riff("Funk", "E", 112, "Alto", "hard", "1:7#9 | 1:7#9 | 4:9 | 1:7#9",
         "1/16 b3/16 3/16 5/16 b7/16 1'/16 b3'/16 3'/16 5'/8 3'/16 b3'/16 1'/8 b7/8"
         " | r/16 5/16 b7/16 1'/16 b3'/8^ 1'/8 b7/16 5/16 4/16 b3/16 1/4"
         " | 6/16 1'/16 b3'/16 5'/16 6'/8^ 5'/8 b3'/16 1'/16 6/16 4/16 b3/4"
         " | 3/16 5/16 b7/16 2'/16 b3'/16 3'/16 5'/16 b7'/16 1''/4 r/4"),
    Riff("Funk", "Dm", 100, "Baritone", "hard", "1:m7 | 1:m7 | b7:7 | b7:7",
         "1/16 r/16 1/16 b3/16 4/16 #4/16 5/8 b7/16 5/16 r/8 1'/8 b7/8"
         " | b3'/8^ 1'/16 b7/16 5/16 4/16 b3/16 1/16 b7,/8 5,/8 1/4"
         " | b7,/16 2/16 4/16 b6/16 b7/8 b6/8 4/16 2/16 b7,/8 r/4"
         " | r/8 b7/16 2'/16 4'/8 2'/16 b7/16 b6/8 4/8 2/4"),
    Riff("Funk", "Eb", 116, "Soprano", "hard", "1:7 | 4:7",
         "5/16 b7/16 1'/16 b3'/16 3'/16 5'/16 b7'/16 1''/16 b7'/8 5'/8 b3'/16 3'/16 1'/8"
         " | 6'/16 1''/16 6'/16 4'/16 b3'/8 1'/8 6/16 4/16 b3/16 1/16 r/4", place="high"),

    # Ballads: slow, sustained, the line singing over chord changes.
    Riff("Ballad", "Eb", 66, "Alto", "easy", "1:maj7 | 4:maj7",
         "3/2. 2/8 1/8 | 3/4 1/2."),
    Riff("Ballad", "C", 72, "Tenor", "easy", "1:maj7 6:m7 | 2:m7 5:7",
         "5/4. 3/8 6/4 5/4 | 4/2 7,/2"),
    Riff("Ballad", "F", 60, "Baritone", "easy", "1:6 | 4:maj7 | 3:m7 6:7 | 2:m7 5:7",
         "5/2 3/2 | 3/1 | 5/2 6/2 | 4/2 7,/2"),
    Riff("Ballad", "Bb", 70, "Soprano", "medium", "1:maj7 | 3:m7 6:7 | 2:m7 5:7 | 1:maj7",
         "r/8 3/8 5/8 7/8~ 7/2 | 2'/4. 7/8 #1'/4. 6/8 | 1'/4. 6/8 7/4. 5/8 | 3/2. r/4"),
    Riff("Ballad", "G", 64, "Baritone", "medium", "1:maj7 | 4:maj7 | 6:m7 2:7 | 2:m7 5:7",
         "7,/4 3/8 5/8 7/4. 6/16 5/16 | 6/2. 5/8 3/8 | 5/4. 3/8 1/4. #4/8 | 6/4. 4/8~ 4/4 7,/4"),
    Riff("Ballad", "Dm", 58, "Tenor", "medium", "1:m7 | b6:maj7 | 2:m7b5 5:7b9 | 1:m6",
         "5/4. 4/16 b3/16 4/4 5/4 | 5/2. b6/8 5/8 | 4/4. 2/8 7,/4 b6/4 | 5/2. r/4"),
    Riff("Ballad", "Ab", 66, "Alto", "hard", "1:maj7 | 4:m7 b7:7 | 1:maj7 6:7 | 2:m7 5:7",
         "5,/8 1/8 3/8 5/8 7/4 5'/8 3'/8 | b6'/4. 4'/8 2'/16 4'/16 b6'/16 b7'/16 1''/4"
         " | 7'/4 5'/8 3'/8 #1'/4. 5/8 | 4/8 6/8 1'/8 2'/8 7/4 5/4"),
    Riff("Ballad", "E", 62, "Soprano", "hard", "1:maj7 | 6:m7 | 2:m7 5:7 | 1:maj7",
         "5/8 7/8 2'/8 3'/8~ 3'/4 5'/8 7'/8 | 1''/4. 7'/8 6'/8 5'/8 3'/4"
         " | 4'/4 2'/16 4'/16 6'/16 1''/16 7'/4 4'/8 2'/8 | 3'/2. r/4", place="high"),
    Riff("Ballad", "Db", 68, "Tenor", "hard", "1:maj7 | 6:m7 2:7 | 2:m7 5:7 | 1:maj7",
         "1/8 5/8 1'/8 3'/8~ 3'/2 | 5'/4. 3'/8 #4'/4 1''/16 7'/16 6'/16 5'/16"
         " | 4'/4 2'/8 6/8 7/4 4'/8 2'/8 | 1'/2. r/4"),

    # Rock: straight eighths over power chords, pentatonic and blues-scale lines.
    Riff("Rock", "A", 120, "Alto", "easy", "1:5 | b7:5 4:5",
         "1/4 b3/8 1/8~ 1/4 r/4 | b7,/4 1/8 b3/8~ b3/4 r/4"),
    Riff("Rock", "E", 132, "Tenor", "easy", "1:5 | 4:5",
         "5/8 5/8 b7/8 5/8~ 5/4 r/4 | 4/8 4/8 b3/8 1/8~ 1/4 r/4"),
    Riff("Rock", "D", 112, "Soprano", "easy", "1:5 | b7:5 | 4:5 | 1:5",
         "3/2 5/2 | 4/2 2/2 | 1'/2 6/2 | 5/2. r/4"),
    Riff("Rock", "G", 140, "Baritone", "medium", "1:5 | b3:5 4:5 | 1:5 | b7:5 4:5",
         "1/8 1/8 b3/8 1/8 4/8 #4/8 5/4 | b3/8 b3/8 1/8 b3/8 4/4 5/8 4/8"
         " | 1'/4 b7/8 5/8 b7/8 5/8 b3/4 | b7,/4 1/8 b7,/8~ b7,/4 4/4"),
    Riff("Rock", "Cm", 126, "Tenor", "medium", "1:5 | b7:5 | b6:5 | b7:5",
         "5/8 b7/8 1'/8 b7/8~ b7/4 5/8 b3/8 | 4/4. b3/8~ b3/4 2/4 | 1/4 b3/8 4/8 b6/4 b7/8 b6/8"
         " | 4/2 2/4 r/4"),
    Riff("Rock", "Bm", 104, "Soprano", "medium", "1:min | b6:maj | b3:maj | b7:maj",
         "5/4 b3/8 1/8~ 1/4 b3/8 4/8 | b3/4. 1/8~ 1/4 b6,/4 | b7/4 5/8 b3/8~ b3/4 5/8 b7/8"
         " | 1'/8 b7/8 4/8 2/8~ 2/2"),
    Riff("Rock", "Em", 152, "Tenor", "hard", "1:5 | 1:5 | b6:5 b7:5 | 1:5",
         "1/16 1/16 b3/8 1/16 1/16 4/8 1/16 1/16 #4/16 5/16 b7/8 1'/8"
         " | b3'/8 1'/8 b7/8 5/8 b3'/16 4'/16 b3'/16 1'/16 b7/8 5/8"
         " | b6/8 1'/8 b3'/8 1'/8 b7/8 2'/8 4'/8 b7'/8"
         " | 1''/4 b7'/8 5'/8 b3'/16 2'/16 1'/8 b7/16 5/16 1/8", place="high"),
    Riff("Rock", "A", 144, "Baritone", "hard", "1:5 | 1:5 | 4:5 | 5:5",
         "1/8 1/8 b3/8 1/8 4/8 #4/8 5/8 b7/8 | 1'/8 b7/8 5/8 b7/8 1'/16 b3'/16 4'/16 b3'/16 1'/8 b7/8"
         " | 4/8 6/8 1'/8 4'/8 b3'/8 1'/8 6/8 4/8 | 5/8 7/8 2'/8 5'/8~ 5'/4 2'/8 7/8"),
    Riff("Rock", "D", 160, "Alto", "hard", "1:5 | b3:5 4:5 | 1:5 | b7:5 4:5",
         "1'/16 b7/16 5/16 b7/16 1'/8 b3'/8 4'/8 b3'/8 1'/8 b7/8"
         " | b3'/8 5'/8 b7'/8 5'/8 4'/8 6'/8 1''/4 | 1''/8 b7'/8 5'/8 4'/8 b3'/8 1'/8 b7/8 5/8"
         " | b7/8 2'/8 4'/8 2'/8 4/4 1/4"),
]

# ---------------------------------------------------------------------------------------------
# Reading the notation.

TOKEN = re.compile(r"^(r|[#b]?[1-7])([',]*)/(1|2|4|8|16)(\.?)(t?)([~^>]*)$")


@dataclass
class Note:
    start: Fraction   # in beats from the start of the riff
    length: Fraction
    offset: int       # semitones from the key's tonic
    accent: bool = False
    short: bool = False


def parse_duration(value, dotted, triplet):
    length = Fraction(4, int(value))
    if dotted:
        length *= Fraction(3, 2)
    if triplet:
        length *= Fraction(2, 3)
    return length


def parse_melody(text, where):
    notes = []
    time = Fraction(0)
    tied = False
    for number, bar in enumerate(text.split("|"), start=1):
        bar_start = time
        for token in bar.split():
            match = TOKEN.match(token)
            if not match:
                raise SystemExit(f"{where}: cannot read '{token}' in bar {number}")
            degree, octaves, value, dotted, triplet, marks = match.groups()
            length = parse_duration(value, dotted, triplet)
            if degree != "r":
                offset = DEGREES[degree] + 12 * (octaves.count("'") - octaves.count(","))
                if tied:
                    if notes[-1].offset != offset:
                        raise SystemExit(f"{where}: a tie joins two pitches in bar {number}")
                    notes[-1].length += length
                else:
                    notes.append(Note(time, length, offset, ">" in marks, "^" in marks))
            elif tied:
                raise SystemExit(f"{where}: a tie into a rest in bar {number}")
            tied = "~" in marks
            time += length
        if time - bar_start != BEATS_PER_BAR:
            raise SystemExit(f"{where}: bar {number} holds {time - bar_start} beats, not 4")
    if tied:
        raise SystemExit(f"{where}: the last note is tied to nothing")
    return notes, time


@dataclass
class Chord:
    start: Fraction
    length: Fraction
    root: int          # pitch class
    quality: str

    def tone(self, name):
        """A chord tone above the root: R, 3, 5, 7 or 8 (the octave)."""
        intervals = QUALITIES[self.quality]
        if name == "R":
            return 0
        if name == "8":
            return 12
        if name == "3":
            return intervals[1] if len(intervals) > 2 else 7
        if name == "5":
            return intervals[2] if len(intervals) > 2 else intervals[1]
        return intervals[3] if len(intervals) > 3 else 12


def parse_chords(text, tonic, where):
    chords = []
    bars = text.split("|")
    for number, bar in enumerate(bars):
        symbols = bar.split()
        if not symbols:
            raise SystemExit(f"{where}: bar {number + 1} has no chord")
        length = Fraction(BEATS_PER_BAR, len(symbols))
        for i, symbol in enumerate(symbols):
            degree, _, quality = symbol.partition(":")
            if degree not in DEGREES or quality not in QUALITIES:
                raise SystemExit(f"{where}: cannot read chord '{symbol}'")
            chords.append(Chord(number * BEATS_PER_BAR + i * length, length,
                                (tonic + DEGREES[degree]) % 12, quality))
    return chords, len(bars)


# ---------------------------------------------------------------------------------------------
# Time and pitch helpers.

def swung(beat, ratio):
    """Moves the off-beat eighths of straight time to the swing ratio; triplets stay."""
    whole = beat.numerator // beat.denominator
    part = beat - whole
    if part == 0 or (part * 3).denominator == 1:
        return beat
    if part <= Fraction(1, 2):
        return whole + part * 2 * ratio
    return whole + ratio + (part - Fraction(1, 2)) * 2 * (1 - ratio)


def nearest(pitch_class, reference, low, high):
    candidates = [p for p in range(low, high + 1) if p % 12 == pitch_class]
    return min(candidates, key=lambda p: (abs(p - reference), p))


def chord_at(chords, beat):
    for chord in chords:
        if chord.start <= beat < chord.start + chord.length:
            return chord
    return chords[-1]


def voicing(chord, previous, low, high):
    centre = sum(previous) / len(previous) if previous else (low + high) / 2
    pitches = sorted({nearest((chord.root + step) % 12, centre, low, high)
                      for step in VOICINGS[chord.quality]})
    return pitches


class Part:
    """The notes of one track, in beats; rendered to ticks with the riff's feel."""

    def __init__(self, channel, rng):
        self.channel = channel
        self.rng = rng
        self.notes = []  # (start, end, pitch, velocity)

    def add(self, start, length, pitch, velocity, spread=5):
        velocity += self.rng.randint(-spread, spread)
        self.notes.append((Fraction(start), Fraction(start) + Fraction(length), pitch,
                           max(1, min(127, velocity))))


# ---------------------------------------------------------------------------------------------
# The band, style by style.

def walking_bass(part, chords):
    previous = 40
    for i, chord in enumerate(chords):
        following = chords[(i + 1) % len(chords)]
        root = nearest(chord.root, previous, 33, 50)
        target = nearest(following.root, root, 33, 50)
        approach = target + part.rng.choice((-1, 1))
        if not 31 <= approach <= 52:
            approach = target - approach + target
        if chord.length >= 4:
            up = part.rng.choice(([0, chord.tone("3"), 7], [0, 2, chord.tone("3")]))
            down = part.rng.choice(([0, chord.tone("7") - 12, -5], [0, -5, chord.tone("3") - 12]))
            line = up if target >= root else down
            if not all(28 <= root + step <= 55 for step in line):
                line = down if line is up else up
            pitches = [root + step for step in line] + [approach]
        elif chord.length >= 2:
            pitches = [root, approach]
        else:
            pitches = [root]
        for beat, pitch in enumerate(pitches):
            part.add(chord.start + beat, Fraction(9, 10), pitch, 92 if beat == 0 else 82)
        previous = pitches[-1]


def shuffle_bass(part, chords):
    for i, chord in enumerate(chords):
        root = nearest(chord.root, 40, 33, 45)
        third, seventh = chord.tone("3"), chord.tone("7")
        if chord.length >= 4:
            steps = [0, third, 7, 9] if i % 2 == 0 else [seventh, 9, 7, third]
        else:
            steps = [0, 7]
        for beat, step in enumerate(steps):
            part.add(chord.start + beat, Fraction(4, 5), root + step, 96 if beat % 2 == 0 else 84)


def bossa_bass(part, chords):
    for chord in chords:
        root = nearest(chord.root, 38, 31, 45)
        fifth = root + 7 if root + 7 <= 45 else root - 5
        hits = [(0, root, Fraction(7, 5)), (Fraction(3, 2), root, Fraction(2, 5))]
        if chord.length >= 4:
            hits += [(2, fifth, Fraction(7, 5)), (Fraction(7, 2), fifth, Fraction(2, 5))]
        for beat, pitch, length in hits:
            part.add(chord.start + beat, length, pitch, 92 if beat in (0, 2) else 70)


FUNK_BASS = [
    [(0, "R", Fraction(1, 2), 112), (Fraction(3, 4), "R", Fraction(1, 5), 78),
     (Fraction(5, 4), "8", Fraction(1, 5), 104), (Fraction(3, 2), "7", Fraction(1, 5), 86),
     (2, "5", Fraction(2, 5), 100), (Fraction(11, 4), "R", Fraction(1, 5), 80),
     (3, "R", Fraction(1, 5), 100), (Fraction(7, 2), "8", Fraction(1, 5), 106),
     (Fraction(15, 4), "7", Fraction(1, 5), 84)],
    [(0, "R", Fraction(3, 5), 114), (1, "R", Fraction(1, 8), 60),
     (Fraction(3, 2), "5", Fraction(1, 5), 96), (2, "7", Fraction(2, 5), 100),
     (Fraction(5, 2), "8", Fraction(1, 5), 108), (3, "R", Fraction(2, 5), 100),
     (Fraction(7, 2), "3", Fraction(1, 5), 88), (Fraction(15, 4), "5", Fraction(1, 5), 90)],
]


def funk_bass(part, chords, variant):
    pattern = FUNK_BASS[variant % len(FUNK_BASS)]
    for chord in chords:
        root = nearest(chord.root, 36, 28, 40)
        for beat, tone, length, velocity in pattern:
            if beat < chord.length:
                part.add(chord.start + beat, length, root + chord.tone(tone), velocity)


def ballad_bass(part, chords):
    previous = 40
    for i, chord in enumerate(chords):
        root = nearest(chord.root, previous, 33, 50)
        following = chords[(i + 1) % len(chords)]
        target = nearest(following.root, root, 33, 50)
        if chord.length >= 4:
            fifth = root + 7 if root + 7 <= 52 else root - 5
            part.add(chord.start, Fraction(19, 10), root, 84)
            part.add(chord.start + 2, Fraction(9, 10), fifth, 74)
            part.add(chord.start + 3, Fraction(9, 10), target + (1 if target < fifth else -1), 72)
        else:
            part.add(chord.start, chord.length - Fraction(1, 10), root, 82)
        previous = root


def rock_bass(part, chords):
    for chord in chords:
        root = nearest(chord.root, 40, 33, 45)
        eighths = int(chord.length * 2)
        for n in range(eighths):
            pitch = root + 12 if n == eighths - 1 and chord.length >= 4 else root
            part.add(chord.start + Fraction(n, 2), Fraction(2, 5), pitch, 104 if n % 2 == 0 else 88)


# Comping rhythms for one chord of four beats: (beat, length); hits on 7/2 anticipate the next chord.
JAZZ_COMP = [[(0, Fraction(3, 4)), (Fraction(3, 2), Fraction(1, 2))],
             [(Fraction(1, 2), Fraction(1, 2)), (2, Fraction(3, 4)), (Fraction(7, 2), Fraction(1, 2))],
             [(1, Fraction(1, 2)), (Fraction(5, 2), Fraction(1, 2))]]
JAZZ_COMP_HALF = [[(0, Fraction(3, 4))], [(Fraction(1, 2), Fraction(1, 2))],
                  [(0, Fraction(1, 2)), (Fraction(3, 2), Fraction(1, 2))]]


def jazz_comp(part, chords, total):
    previous = []
    for i, chord in enumerate(chords):
        rhythms = JAZZ_COMP if chord.length >= 4 else JAZZ_COMP_HALF
        for beat, length in part.rng.choice(rhythms):
            at = chord.start + beat
            sounding = chord_at(chords, at + Fraction(1, 2)) if at + Fraction(1, 2) < total else chord
            previous = voicing(sounding, previous, 52, 72)
            for pitch in previous:
                part.add(at, length, pitch, 66)


def shuffle_comp(part, chords):
    for chord in chords:
        root = nearest(chord.root, 45, 40, 51)
        for eighth in range(int(chord.length * 2)):
            top = 7 if (eighth // 2) % 2 == 0 else 9
            for step in (0, top):
                part.add(chord.start + Fraction(eighth, 2), Fraction(2, 5), root + step,
                         78 if eighth % 2 == 0 else 62)


BOSSA_COMP = [[0, Fraction(3, 2), 3], [1, Fraction(5, 2)]]  # two bars, like a clave


def bossa_comp(part, chords, total):
    previous = []
    for bar in range(int(total // BEATS_PER_BAR)):
        for beat in BOSSA_COMP[bar % 2]:
            at = bar * BEATS_PER_BAR + beat
            previous = voicing(chord_at(chords, at), previous, 50, 70)
            for pitch in previous:
                part.add(at, Fraction(9, 20), pitch, 64)


FUNK_COMP = [[Fraction(1, 2), Fraction(3, 4), Fraction(3, 2), Fraction(9, 4), Fraction(5, 2),
              Fraction(7, 2), Fraction(15, 4)],
             [Fraction(1, 4), Fraction(1), Fraction(7, 4), Fraction(5, 2), Fraction(11, 4),
              Fraction(13, 4)]]


def funk_comp(part, chords, total, variant):
    previous = []
    hits = FUNK_COMP[variant % len(FUNK_COMP)]
    for bar in range(int(total // BEATS_PER_BAR)):
        for n, beat in enumerate(hits):
            at = bar * BEATS_PER_BAR + beat
            previous = voicing(chord_at(chords, at), previous, 58, 76)
            for pitch in previous[-3:]:
                part.add(at, Fraction(3, 20), pitch, 84 if n % 2 == 0 else 64)


def ballad_comp(part, chords, arpeggiate):
    previous = []
    for chord in chords:
        previous = voicing(chord, previous, 48, 66)
        if arpeggiate and chord.length >= 4:
            for pitch in previous:
                part.add(chord.start, chord.length - Fraction(1, 10), pitch, 46)
            above = [p for p in voicing(chord, [p + 12 for p in previous], 62, 79)
                     if p not in previous]
            for n in range(1, 8):
                part.add(chord.start + Fraction(n, 2), Fraction(1, 2), above[n % len(above)], 38)
        else:
            for pitch in previous:
                part.add(chord.start, chord.length - Fraction(1, 10), pitch, 52)


def rock_comp(part, chords, chug):
    for chord in chords:
        root = nearest(chord.root, 45, 40, 52)
        if chord.quality in ("maj", "min"):
            shape = [0, 7, 12, 12 + QUALITIES[chord.quality][1]]
        else:
            shape = [0, 7, 12]
        if chug:
            for n in range(int(chord.length * 2)):
                for step in shape:
                    part.add(chord.start + Fraction(n, 2), Fraction(7, 20), root + step,
                             92 if n % 2 == 0 else 70)
        else:
            for step in shape:
                part.add(chord.start, chord.length - Fraction(1, 4), root + step, 84)
            if chord.length >= 4:
                for step in shape:
                    part.add(chord.start + Fraction(5, 2), Fraction(3, 2), root + step, 76)


def drums(part, style, feel, bars, variant):
    hit = part.add
    for bar in range(bars):
        at = bar * BEATS_PER_BAR
        last = bar == bars - 1
        if style in ("Swing", "Blues") and feel != "shuffle":
            for beat, velocity in ((0, 78), (1, 92), (Fraction(3, 2), 62), (2, 80), (3, 92),
                                   (Fraction(7, 2), 64)):
                hit(at + beat, Fraction(1, 4), RIDE, velocity)
            for beat in (1, 3):
                hit(at + beat, Fraction(1, 4), PEDAL_HAT, 66)
            for beat in range(4):
                hit(at + beat, Fraction(1, 4), KICK, 34)
            if bar % 2 == 1:
                hit(at + Fraction(7, 2), Fraction(1, 4), SNARE, 48)
        elif style == "Blues":
            for beat in range(4):
                hit(at + beat, Fraction(1, 4), CLOSED_HAT, 80)
                hit(at + beat + Fraction(1, 2), Fraction(1, 4), CLOSED_HAT, 56)
            for beat in (1, 3):
                hit(at + beat, Fraction(1, 4), SNARE, 100)
            for beat in (0, 2, Fraction(5, 2)):
                hit(at + beat, Fraction(1, 4), KICK, 92 if beat != Fraction(5, 2) else 70)
        elif style == "Bossa":
            for eighth in range(8):
                hit(at + Fraction(eighth, 2), Fraction(1, 4), CLOSED_HAT, 52 if eighth % 2 else 40)
            for beat in BOSSA_COMP[bar % 2]:
                hit(at + beat, Fraction(1, 4), SIDE_STICK, 74)
            for beat, velocity in ((0, 72), (Fraction(3, 2), 54), (2, 70), (Fraction(7, 2), 54)):
                hit(at + beat, Fraction(1, 4), KICK, velocity)
        elif style == "Funk":
            for sixteenth in range(16):
                beat = Fraction(sixteenth, 4)
                if variant % 2 == 1 and beat == Fraction(7, 2):
                    hit(at + beat, Fraction(1, 4), OPEN_HAT, 80)
                    continue
                hit(at + beat, Fraction(1, 8), CLOSED_HAT, 84 if sixteenth % 2 == 0 else 48)
            for beat in (1, 3):
                hit(at + beat, Fraction(1, 4), SNARE, 112)
            for beat in (Fraction(7, 4), Fraction(9, 4), Fraction(13, 4)):
                hit(at + beat, Fraction(1, 8), SNARE, 32, spread=3)
            kicks = [0, Fraction(3, 4), Fraction(3, 2), Fraction(5, 2), Fraction(11, 4)] \
                if variant % 2 == 0 else [0, Fraction(3, 2), Fraction(9, 4), Fraction(11, 4),
                                          Fraction(7, 2)]
            for beat in kicks:
                hit(at + beat, Fraction(1, 4), KICK, 104)
        elif style == "Ballad":
            for beat in range(4):
                hit(at + beat, Fraction(1, 2), RIDE, 50 if beat % 2 == 0 else 44)
            for beat in (1, 3):
                hit(at + beat, Fraction(1, 4), PEDAL_HAT, 48)
            hit(at, Fraction(1, 4), KICK, 46)
            hit(at + 3, Fraction(1, 4), SIDE_STICK, 50)
        else:  # Rock
            if bar == 0:
                hit(at, Fraction(1, 2), CRASH, 104)
            for eighth in range(8):
                if last and eighth >= 6 and bars > 2:
                    continue
                hit(at + Fraction(eighth, 2), Fraction(1, 4), CLOSED_HAT, 92 if eighth % 2 == 0 else 70)
            for beat in (1, 3):
                hit(at + beat, Fraction(1, 4), SNARE, 114)
            for beat in ((0, 2, Fraction(5, 2)) if variant % 2 == 0 else (0, Fraction(3, 2), 2)):
                hit(at + beat, Fraction(1, 4), KICK, 108)
            if last and bars > 2:  # a short fill back to the top
                for beat, drum in ((3, HIGH_TOM), (Fraction(13, 4), MID_TOM), (Fraction(7, 2), LOW_TOM),
                                   (Fraction(15, 4), LOW_TOM)):
                    hit(at + beat, Fraction(1, 4), drum, 100)


# Per style: comping instrument (name, GM program), bass program, drum kit program, swing ratio.
BANDS = {
    "Blues": (("Piano", 0), 32, 32, Fraction(2, 3)),
    "Swing": (("Piano", 0), 32, 32, Fraction(2, 3)),
    "Bossa": (("Guitar", 24), 32, 32, Fraction(1, 2)),
    "Funk": (("Clavinet", 7), 33, 0, Fraction(1, 2)),
    "Ballad": (("Electric Piano", 4), 32, 40, Fraction(1, 2)),
    "Rock": (("Guitar", 29), 34, 16, Fraction(1, 2)),
}


# ---------------------------------------------------------------------------------------------
# One riff to a file.

def place_melody(riff, notes, tonic):
    _, low, high = SAXES[riff.sax]
    lowest = min(n.offset for n in notes)
    highest = max(n.offset for n in notes)
    fits = [t for t in range(0, 128) if t % 12 == tonic and low <= t + lowest and t + highest <= high]
    if not fits:
        raise SystemExit(f"{riff.style} in {riff.key}: the line spans {highest - lowest} semitones "
                         f"and fits no octave of the {riff.sax} ({low}..{high})")
    if riff.place == "high":
        return max(fits)
    if riff.place == "low":
        return min(fits)
    middle = (low + high) / 2
    return min(fits, key=lambda t: (abs(t + (lowest + highest) / 2 - middle), t))


def swing_ratio(riff, band_ratio):
    if band_ratio == Fraction(1, 2):
        return band_ratio
    # Fast tempos swing lighter.
    return band_ratio if riff.tempo <= 150 else Fraction(3, 5)


def to_track(name, part, program, ratio, volume, pan, reverb, end):
    events = []
    notes = sorted(part.notes, key=lambda n: (n[0], n[2]))
    for i, (start, finish, pitch, velocity) in enumerate(notes):
        begin = round(swung(start, ratio) * PPQN)
        stop = round(swung(finish, ratio) * PPQN)
        # A later note of the same pitch cuts this one, so that no note-on is swallowed.
        for later in notes[i + 1:]:
            if later[2] == pitch and later[0] >= start:
                stop = min(stop, round(swung(later[0], ratio) * PPQN))
                break
        stop = min(max(stop, begin + 10), end)
        events.append((begin, 1, mido.Message("note_on", channel=part.channel, note=pitch,
                                              velocity=velocity)))
        events.append((stop, 0, mido.Message("note_off", channel=part.channel, note=pitch,
                                             velocity=0)))
    events.sort(key=lambda e: (e[0], e[1], e[2].note))

    track = mido.MidiTrack()
    track.append(mido.MetaMessage("track_name", name=name, time=0))
    if program is not None:
        track.append(mido.Message("program_change", channel=part.channel, program=program, time=0))
    for control, value in ((7, volume), (10, pan), (91, reverb)):
        track.append(mido.Message("control_change", channel=part.channel, control=control,
                                  value=value, time=0))
    now = 0
    for tick, _, message in events:
        track.append(message.copy(time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=end - now))
    return track


def compose(riff, name, variant):
    tonic = PITCH_CLASSES[riff.key[:-1] if riff.key.endswith("m") else riff.key]
    where = name
    notes, length = parse_melody(riff.melody, where)
    chords, bars = parse_chords(riff.chords, tonic, where)
    if bars * BEATS_PER_BAR != length:
        raise SystemExit(f"{where}: {bars} bars of chords for {length / BEATS_PER_BAR} of melody")
    if not 2 <= bars <= 4:
        raise SystemExit(f"{where}: {bars} bars; a riff has 2 to 4")
    base = place_melody(riff, notes, tonic)
    rng = random.Random(zlib.crc32(name.encode("ascii")))
    (comp_name, comp_program), bass_program, kit, band_ratio = BANDS[riff.style]
    ratio = swing_ratio(riff, band_ratio)

    sax = Part(SAX_CHANNEL, rng)
    for note in notes:
        on_beat = note.start.denominator == 1
        velocity = 88 + (6 if on_beat else 0) + (14 if note.accent else 0)
        if ratio != Fraction(1, 2) and not on_beat:
            velocity += 4  # swing leans on the off-beats
        held = note.length * (Fraction(1, 2) if note.short else Fraction(9, 10))
        sax.add(note.start, max(held, Fraction(1, 16)), base + note.offset, velocity, spread=4)

    bass = Part(BASS_CHANNEL, rng)
    comp = Part(COMP_CHANNEL, rng)
    if riff.style == "Swing" or (riff.style == "Blues" and riff.feel != "shuffle"):
        walking_bass(bass, chords)
        jazz_comp(comp, chords, length)
    elif riff.style == "Blues":
        shuffle_bass(bass, chords)
        shuffle_comp(comp, chords)
        comp_name, comp_program = "Guitar", 26
    elif riff.style == "Bossa":
        bossa_bass(bass, chords)
        bossa_comp(comp, chords, length)
    elif riff.style == "Funk":
        funk_bass(bass, chords, variant)
        funk_comp(comp, chords, length, variant)
    elif riff.style == "Ballad":
        ballad_bass(bass, chords)
        ballad_comp(comp, chords, arpeggiate=variant % 2 == 0)
    else:
        rock_bass(bass, chords)
        rock_comp(comp, chords, chug=variant % 2 == 0)
    drum_part = Part(DRUM_CHANNEL, rng)
    drums(drum_part, riff.style, riff.feel, bars, variant)

    end = round(length * PPQN)
    song = mido.MidiFile(type=1, ticks_per_beat=PPQN)
    conductor = mido.MidiTrack()
    conductor.append(mido.MetaMessage("track_name", name=name, time=0))
    conductor.append(mido.MetaMessage("copyright",
                                      text="Copyright (c) 2026 the Kelvoro developers, MIT licence",
                                      time=0))
    conductor.append(mido.MetaMessage("time_signature", numerator=4, denominator=4, time=0))
    conductor.append(mido.MetaMessage("key_signature", key=riff.key, time=0))
    conductor.append(mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(riff.tempo), time=0))
    conductor.append(mido.MetaMessage("end_of_track", time=end))
    song.tracks.append(conductor)
    program = SAXES[riff.sax][0]
    song.tracks.append(to_track(f"{riff.sax} Sax", sax, program, ratio, 112, 64, 48, end))
    song.tracks.append(to_track("Bass", bass, bass_program, ratio, 100, 60, 16, end))
    song.tracks.append(to_track(comp_name, comp, comp_program, ratio, 76, 44, 40, end))
    song.tracks.append(to_track("Drums", drum_part, kit, ratio, 92, 70, 30, end))
    return song, (base + min(n.offset for n in notes), base + max(n.offset for n in notes))


def riff_names():
    calls = {}
    names = []
    for riff in RIFFS:
        key = riff.key[:-1] + " minor" if riff.key.endswith("m") else riff.key
        # The key as the band hears it; each saxophonist reads the riff in another.
        title = f"{riff.style} in {key} (concert)"
        calls[title] = calls.get(title, 0) + 1
        names.append(f"{title} - call {calls[title]} ({riff.level})")
    return names


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: compose_starter_riffs.py <output folder>")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    names = riff_names()
    if len(set(names)) != len(names):
        raise SystemExit("two riffs share a name")
    fitting = {sax: 0 for sax in SAXES}
    variants = {}
    for riff, name in zip(RIFFS, names):
        if len(name) > 50 or not name.isascii():
            raise SystemExit(f"{name}: names are ASCII and at most 50 characters")
        variant = variants.get(riff.style, 0)
        variants[riff.style] = variant + 1
        song, (low, high) = compose(riff, name, variant)
        for sax, (_, sax_low, sax_high) in SAXES.items():
            if sax_low <= low and high <= sax_high:
                fitting[sax] += 1
        song.save(os.path.join(folder, name + ".mid"))
    print(f"{len(RIFFS)} riffs written to {folder}; fitting: "
          + ", ".join(f"{sax} {count}" for sax, count in fitting.items()))


if __name__ == "__main__":
    main()

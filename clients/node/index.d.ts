/// <reference types="node" />
import { EventEmitter } from 'node:events';

/** A display that `capture({kind: 'display', id})` takes. */
export interface Display {
  id: number;
  /** The display's 1-based position in the listing, as text. */
  name: string;
  width: number;
  height: number;
}

/** A window of another application that `capture({kind: 'window', id})` takes. */
export interface Window {
  id: number;
  title: string;
  app: string;
  width: number;
  height: number;
}

export interface Listing {
  displays: Display[];
  windows: Window[];
}

export interface ProgramOptions {
  /** The program to run; else SHARECAP_PATH, else `sharecap` (`sharecap.exe` on Windows) in an absolute folder of PATH. */
  path?: string;
  /** The child's environment (default: this process's). */
  env?: NodeJS.ProcessEnv;
}

export interface ListOptions extends ProgramOptions {
  /** Milliseconds after which a listing that has not come is given up (the child is killed). */
  timeout?: number;
  signal?: AbortSignal;
}

export interface CaptureOptions extends ProgramOptions {
  kind: 'display' | 'window';
  /** A display's or window's id from the listing (0 to 4294967295). */
  id: number;
  /** Pictures per second, held by the program between 1 and 30 (default 30). */
  fps?: number;
  /** The widest picture in pixels; pictures are never enlarged (default 1920). */
  maxWidth?: number;
  /** Capture the system's sound as well (default false). */
  audio?: boolean;
  /** For async iteration: keep only this many of the newest pictures waiting; sound is never dropped. */
  keepPictures?: number;
}

export type Frame = { kind: 'picture'; data: Buffer } | { kind: 'audio'; data: Buffer };

export interface EndResult {
  /** The child's exit status, or null when a signal ended it or it never started. */
  status: number | null;
  signal: NodeJS.Signals | null;
}

/**
 * What a parent can act on: the program's own texts sorted by condition (PERMISSION_DENIED,
 * WINDOW_GONE, DISPLAY_GONE, NO_DISPLAY, SOUND_UNAVAILABLE, else ERROR), PROGRAM_FAILED for a
 * child that ended in a way the program never does by itself, TIMEOUT for a listing that never came.
 */
export type ErrorCode =
  | 'PERMISSION_DENIED'
  | 'WINDOW_GONE'
  | 'DISPLAY_GONE'
  | 'NO_DISPLAY'
  | 'SOUND_UNAVAILABLE'
  | 'PROGRAM_FAILED'
  | 'TIMEOUT'
  | 'ERROR';

/** A failure that the program reported, or an end of the child that was not asked for. */
export class SharecapError extends Error {
  readonly name: 'SharecapError';
  code: ErrorCode;
  status: number | null;
  signal: NodeJS.Signals | null;
}

export class Capture extends EventEmitter implements AsyncIterable<Frame> {
  /** The child's process id (undefined when it could not be started). */
  readonly pid: number | undefined;
  /** Whether the child has said that the capture runs. */
  readonly started: boolean;
  /** The capture's failure once there is one, else null (kept whether or not it was emitted). */
  readonly error: SharecapError | Error | null;
  /**
   * Closes the child's standard input (a graceful stop, at most 2 s); SIGTERM after 3 s, SIGKILL
   * 2 s later. Resolves once the child has ended; never rejects.
   */
  stop(): Promise<EndResult>;
  /** Frames from the start of the iteration to the end; a failure is thrown. Leaving early stops. */
  [Symbol.asyncIterator](): AsyncIterator<Frame>;

  on(event: 'started', listener: () => void): this;
  on(event: 'picture', listener: (jpeg: Buffer) => void): this;
  on(event: 'audio', listener: (pcm: Buffer) => void): this;
  on(event: 'error', listener: (error: SharecapError | Error) => void): this;
  on(event: 'end', listener: (status: number | null, signal: NodeJS.Signals | null) => void): this;
  once(event: 'started', listener: () => void): this;
  once(event: 'picture', listener: (jpeg: Buffer) => void): this;
  once(event: 'audio', listener: (pcm: Buffer) => void): this;
  once(event: 'error', listener: (error: SharecapError | Error) => void): this;
  once(event: 'end', listener: (status: number | null, signal: NodeJS.Signals | null) => void): this;
}

/** The code of one of the program's messages (an 'E' frame's, a failed query's description). */
export function errorCode(text: string): Exclude<ErrorCode, 'PROGRAM_FAILED' | 'TIMEOUT'>;

/** What this machine looks like to findProgram (for tests): its platform, environment and files. */
export interface ProgramSystem {
  platform?: NodeJS.Platform;
  env?: NodeJS.ProcessEnv;
  isFile?: (file: string) => boolean;
}

/**
 * The program list() and capture() run: `path`, else SHARECAP_PATH, else the first `sharecap`
 * (`sharecap.exe` on Windows) in an absolute folder of the child's PATH; null when there is none.
 */
export function findProgram(options?: ProgramOptions, system?: ProgramSystem): string | null;

/** Lists the displays and windows that can be captured. Rejects with a SharecapError on failure. */
export function list(options?: ListOptions): Promise<Listing>;

/** Starts a capture in a child process. Throws a TypeError for values the program would refuse. */
export function capture(options: CaptureOptions): Capture;

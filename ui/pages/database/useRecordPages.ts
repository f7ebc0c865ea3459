// The rows of one query of the core, fetched a page at a time as a list scrolls over them. A new query keeps
// the old rows on screen, marked as loading, until its first page arrives; refresh() fetches the pages in view
// again and swaps them in together, so the list neither blanks nor jumps (a deletion's reload).
import { useCallback, useEffect, useReducer, useRef } from "react";

import { api } from "../../api/api";
import { mapRecord, type UiRecord } from "../../api/mapping";
import type { RecordQuery, RecordQueryPage } from "../../api/types";
import { ALL_ROWS } from "./records";

export const PAGE_SIZE = 100;
// Pages kept beside those in view; the farthest go first.
const KEEP_PAGES = 40;

/** The ids of every record the query matches, in list order. */
export function idsOf(query: RecordQuery): Promise<number[]> {
  return api.queryRecords(1, ALL_ROWS, { ...query, idsOnly: true }).then((answer) => answer.ids ?? []);
}

export interface RecordPages {
  /** Whether the current query has answered at least once. */
  ready: boolean;
  /**
   * Whether the rows held are of an earlier query: the current one's first page is on its way. The total and
   * the rows are then not the current query's.
   */
  loading: boolean;
  /** Number of matching records, of the latest answer. */
  total: number;
  undated: number;
  /** The record at a place in the list, when its page has arrived. */
  row(index: number): UiRecord | undefined;
  /** Tells which rows are in view (inclusive); their missing pages are fetched. */
  view(first: number, last: number): void;
  /**
   * Fetches the pages in view again; resolves once they are shown (or the fetch failed). `beforeShown` runs
   * once they are in, just before they are shown, so that what it sets shows with them.
   */
  refresh(beforeShown?: () => Promise<void>): Promise<void>;
  /** Changes whenever the rows do. */
  version: number;
}

interface Held {
  key: string;
  total: number;
  undated: number;
  pages: Map<number, UiRecord[]>;
  ready: boolean;
}

const EMPTY: Held = { key: "", total: 0, undated: 0, pages: new Map(), ready: false };

/**
 * The pages of `query` (none while it is null), named by `key`: a new key starts afresh at the top. With
 * `companies`, the first answer after mounting and each refresh also carries the company choices.
 * `onAnswer` sees every answer of the current query.
 */
export function useRecordPages(
  query: RecordQuery | null,
  key: string,
  options: { companies?: boolean; onAnswer?: (page: RecordQueryPage) => void } = {},
): RecordPages {
  const [version, bump] = useReducer((v: number) => v + 1, 0);
  const held = useRef<Held>(EMPTY);
  const current = useRef({ key, query, epoch: 0 });
  const inFlight = useRef(new Set<string>());
  const inView = useRef<[number, number]>([0, 0]);
  const needCompanies = useRef(options.companies === true);
  // A query whose first page failed: the rows held stay shown, and are no longer waited on.
  const failedKey = useRef<string | null>(null);
  const onAnswer = useRef(options.onAnswer);
  onAnswer.current = options.onAnswer;

  // One page of the current query; null when it failed or a newer query or refresh has begun since.
  const fetchPage = useCallback((page: number): Promise<RecordQueryPage | null> => {
    const { key, query, epoch } = current.current;
    if (query === null) return Promise.resolve(null);
    const ticket = `${epoch}:${key}:${page}`;
    if (inFlight.current.has(ticket)) return Promise.resolve(null);
    inFlight.current.add(ticket);
    const companies = needCompanies.current;
    needCompanies.current = false;
    return api
      .queryRecords(page + 1, PAGE_SIZE, companies ? { ...query, companies: true } : query)
      .then(
        (answer) => {
          if (current.current.key !== key || current.current.epoch !== epoch) return null;
          onAnswer.current?.(answer);
          return answer;
        },
        (e: unknown) => {
          if (companies) needCompanies.current = true;
          console.error("Failed to fetch data:", e);
          // The current query's first answer failed. A first load shows an empty list rather than waiting for
          // ever; a later one keeps the rows held, no longer waiting.
          if (current.current.key === key && current.current.epoch === epoch && held.current.key !== key) {
            if (!held.current.ready) held.current = { ...EMPTY, key, ready: true };
            else failedKey.current = key;
            bump();
          }
          return null;
        },
      )
      .finally(() => inFlight.current.delete(ticket));
  }, []);

  const store = useCallback((key: string, answers: [number, RecordQueryPage][], fresh: boolean) => {
    if (answers.length === 0) return;
    const h = held.current;
    const pages = fresh || h.key !== key ? new Map<number, UiRecord[]>() : h.pages;
    for (const [page, answer] of answers) pages.set(page, answer.records.map(mapRecord));
    if (pages.size > KEEP_PAGES) {
      const mid = Math.floor((inView.current[0] + inView.current[1]) / 2 / PAGE_SIZE);
      const far = [...pages.keys()].sort((a, b) => Math.abs(b - mid) - Math.abs(a - mid));
      for (const p of far.slice(0, pages.size - KEEP_PAGES)) pages.delete(p);
    }
    const last = answers[answers.length - 1][1];
    held.current = { key, total: last.total, undated: last.undated, pages, ready: true };
    bump();
  }, []);

  const pagesInView = () => {
    const [first, last] = inView.current;
    const out: number[] = [];
    for (let p = Math.floor(first / PAGE_SIZE); p <= Math.floor(Math.max(last, first) / PAGE_SIZE); p++) out.push(p);
    return out;
  };

  const fill = useCallback(() => {
    const h = held.current;
    if (h.key !== current.current.key || !h.ready) return;
    for (const p of pagesInView()) {
      if (h.pages.has(p) || p * PAGE_SIZE >= h.total) continue;
      const key = current.current.key;
      void fetchPage(p).then((answer) => answer && store(key, [[p, answer]], false));
    }
  }, [fetchPage, store]);

  // A new query starts at the top; the old rows stay until its first page is there.
  useEffect(() => {
    current.current = { key, query, epoch: current.current.epoch + 1 };
    failedKey.current = null;
    inView.current = [0, inView.current[1] - inView.current[0]];
    if (query === null) {
      held.current = EMPTY;
      bump();
      return;
    }
    void fetchPage(0).then((answer) => {
      if (!answer) return;
      store(key, [[0, answer]], true);
      fill();
    });
    // The query object changes with its key only.
  }, [key, fetchPage, store, fill]);

  const view = useCallback(
    (first: number, last: number) => {
      inView.current = [first, last];
      fill();
    },
    [fill],
  );

  const refresh = useCallback(async (beforeShown?: () => Promise<void>) => {
    current.current = { ...current.current, epoch: current.current.epoch + 1 };
    if (options.companies) needCompanies.current = true;
    const key = current.current.key;
    const wanted = pagesInView();
    // The first page has the core order the rows again; the others then read that order.
    const head = await fetchPage(wanted[0]);
    if (!head) return;
    const answers: [number, RecordQueryPage][] = [[wanted[0], head]];
    const rest = await Promise.all(wanted.slice(1).map((p) => fetchPage(p)));
    rest.forEach((a, i) => a && answers.push([wanted[i + 1], a]));
    if (current.current.key !== key) return;
    await beforeShown?.();
    if (current.current.key !== key) return;
    store(key, answers, true);
    fill();
  }, [fetchPage, store, fill, options.companies]);

  const h = held.current;
  const row = useCallback(
    (index: number) => held.current.pages.get(Math.floor(index / PAGE_SIZE))?.[index % PAGE_SIZE],
    // A new function whenever the rows change, so that memoised rows render again.
    [version],
  );
  const loading = query !== null && h.ready && h.key !== key && failedKey.current !== key;
  return { ready: h.ready, loading, total: h.total, undated: h.undated, row, view, refresh, version };
}

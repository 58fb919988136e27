// Answers of one view may arrive in any order: a slow answer for the old filter,
// or for the row clicked before, must not replace the newer one. Each request
// takes a ticket; only the answer holding the newest ticket is used.
export class LatestRequest {
  private last = 0;

  take(): number {
    return ++this.last;
  }

  isLatest(ticket: number): boolean {
    return ticket === this.last;
  }

  // Makes every ticket handed out so far stale (the view was left or reset).
  cancel(): void {
    this.last++;
  }
}

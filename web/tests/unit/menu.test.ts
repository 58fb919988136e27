import { describe, expect, it } from 'vitest';
import { placeMenu } from '../../src/components/MenuButton';

describe('where the "Mais ações" menu goes', () => {
  const button = (left: number, top: number) => ({ top, bottom: top + 36, right: left + 40 });

  it('right-aligned under its button when there is room', () => {
    expect(placeMenu(button(1000, 200), 220, 1366, 768)).toEqual({ top: 240, left: 784, width: 256, maxHeight: 520 });
  });

  it('inside a narrow window: never left of its margin, as wide as the window allows', () => {
    // A button near the left edge at 390 px (the card's actions wrapped under its title).
    const p = placeMenu(button(12, 300), 220, 390, 700);
    expect(p.left).toBe(8);
    expect(p.left + p.width).toBeLessThanOrEqual(390 - 8);
    // A window narrower than the menu.
    const q = placeMenu(button(200, 100), 220, 240, 700);
    expect([q.left, q.width]).toEqual([8, 224]);
  });

  it('above its button near the bottom of the window, and scrolling when neither side has room', () => {
    const up = placeMenu(button(1000, 700), 220, 1366, 768);
    expect(up.top).toBe(700 - 4 - 220);
    expect(up.top).toBeGreaterThanOrEqual(8);
    const tight = placeMenu(button(100, 150), 400, 390, 400);
    // 150 px above, 202 below: below, with what fits.
    expect([tight.top, tight.maxHeight]).toEqual([190, 202]);
  });
});

// The picture uploads' counts (home page).
import { readPictureStats, type PictureStats } from '../lib/pictures';
import { api } from './client';

// null when the agent has no figures to give.
export async function fetchPictureStats(): Promise<PictureStats | null> {
  return readPictureStats((await api.get('/image-uploads/stats')).data);
}

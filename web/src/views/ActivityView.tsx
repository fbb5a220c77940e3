import { ViewFrame } from './ViewFrame';

export default function ActivityView() {
  return <ViewFrame id="activity" />;
}
